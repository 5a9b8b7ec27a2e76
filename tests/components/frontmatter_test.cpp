// The front matter reader: where a block starts and ends, each key with its types, and blocks
// that cannot be used.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/components/frontmatter/frontmatter.h"
#include "internal/platform/codec/time.h"

namespace morgenfeld::frontmatter {
namespace {

namespace codec = platform::codec;

codec::Time At(const std::string& rfc3339) { return codec::ParseRFC3339(rfc3339).value(); }

// A fence counts only as the first line, after an optional byte order mark. Where no block is
// found the text comes back whole as the body, and that is not an error, even when an opening
// fence is never closed.
TEST(FrontMatter, FindsTheBlockOnlyAtTheVeryTop) {
  struct Case {
    std::string name;
    std::string text;
    // Empty when the text sets no title, which differs from a title that is an empty string.
    std::optional<std::string> title;
    std::string body;
  } cases[] = {
      {"block", "---\ntitle: Küste\n---\n# Body\n", "Küste", "# Body\n"},
      {"closed by dots", "---\ntitle: A\n...\nText\n", "A", "Text\n"},
      {"byte order mark", "\xEF\xBB\xBF---\ntitle: A\n---\nText\n", "A", "Text\n"},
      {"CRLF lines", "---\r\ntitle: A\r\n---\r\nText\r\n", "A", "Text\r\n"},
      {"trailing blanks on fences", "--- \ntitle: A\n---\t\nText\n", "A", "Text\n"},
      {"empty block", "---\n---\nText\n", std::nullopt, "Text\n"},
      {"block at the end", "---\ntitle: A\n---", "A", ""},
      {"no block", "# Title\n\nText\n", std::nullopt, "# Title\n\nText\n"},
      {"thematic break later in the body", "# T\n\nA\n\n---\n\ntitle: B\n\n---\n", std::nullopt,
       "# T\n\nA\n\n---\n\ntitle: B\n\n---\n"},
      {"fence inside a code block", "```\n---\ntitle: A\n---\n```\n", std::nullopt,
       "```\n---\ntitle: A\n---\n```\n"},
      {"opening line without a closing one", "---\n\nText\n", std::nullopt, "---\n\nText\n"},
      {"four dashes are no fence", "----\ntitle: A\n----\nText\n", std::nullopt,
       "----\ntitle: A\n----\nText\n"},
      {"block after a blank line", "\n---\ntitle: A\n---\n", std::nullopt,
       "\n---\ntitle: A\n---\n"},
  };
  for (const Case& c : cases) {
    Document doc = Split(c.text);
    EXPECT_FALSE(doc.err) << c.name << ": " << doc.err.Message();
    EXPECT_EQ(doc.fields.title, c.title) << c.name;
    EXPECT_EQ(doc.body, c.body) << c.name;
  }
}

// Covers a value of the right type for each known key. The unknown key holds a nested value and
// must neither fail the block nor disturb the others.
TEST(FrontMatter, ReadsEachKeyWithItsType) {
  Document doc = Split(
      "---\n"
      "title: \"Küste & Meer\"\n"
      "description: Am Wasser\n"
      "date: 2024-03-01\n"
      "lastmod: 2024-03-02T10:30:00+01:00\n"
      "publishDate: 2024-02-29T00:00:00Z\n"
      "expiryDate: 2030-01-01\n"
      "draft: true\n"
      "aliases: [/de/alter-name, /en/old-name]\n"
      "weight: -3\n"
      "cover: strand.jpg\n"
      "toc: yes\n"
      "unknown: {nested: [1, 2]}\n"
      "---\nText\n");
  ASSERT_FALSE(doc.err) << doc.err.Message();
  const Fields& f = doc.fields;
  EXPECT_EQ(f.title, "Küste & Meer");
  EXPECT_EQ(f.description, "Am Wasser");
  // A date without a time is read as midnight UTC.
  EXPECT_EQ(f.date, At("2024-03-01T00:00:00Z"));
  ASSERT_TRUE(f.lastmod);
  // Compares the instant alone: 10:30 at +01:00 is 09:30 UTC.
  EXPECT_EQ(f.lastmod->seconds, At("2024-03-02T09:30:00Z").seconds);
  EXPECT_EQ(f.publishDate, At("2024-02-29T00:00:00Z"));
  EXPECT_EQ(f.expiryDate, At("2030-01-01T00:00:00Z"));
  EXPECT_EQ(f.draft, true);
  EXPECT_EQ(f.aliases, (std::vector<std::string>{"/de/alter-name", "/en/old-name"}));
  EXPECT_EQ(f.weight, -3);
  EXPECT_EQ(f.cover, "strand.jpg");
  // The plain word `yes` counts as true, as `true` does for `draft`.
  EXPECT_EQ(f.toc, true);
}

// A wrong value costs only its own key: the block stays free of error and the key looks as if it
// had not been written. 2024-02-30 has the form of a date but names no real day, and a single
// alias outside a list is not taken as a list of one.
TEST(FrontMatter, IgnoresAKeyOfTheWrongType) {
  Document doc = Split(
      "---\n"
      "title: [a, b]\n"
      "date: yesterday\n"
      "publishDate: 2024-02-30\n"
      "draft: maybe\n"
      "aliases: /de/alter-name\n"
      "weight: heavy\n"
      "toc: {a: 1}\n"
      "description: Still read\n"
      "---\nText\n");
  ASSERT_FALSE(doc.err) << doc.err.Message();
  const Fields& f = doc.fields;
  EXPECT_FALSE(f.title);
  EXPECT_FALSE(f.date);
  EXPECT_FALSE(f.publishDate);
  EXPECT_FALSE(f.draft);
  // The aliases are a plain list, so a missing key and an unusable one both show as empty.
  EXPECT_TRUE(f.aliases.empty());
  EXPECT_FALSE(f.weight);
  EXPECT_FALSE(f.toc);
  // This key stands after the bad ones, so it shows that reading went on past them.
  EXPECT_EQ(f.description, "Still read");
}

// The fences are sound in these cases, so the body can still be cut off cleanly although the YAML
// between them is unusable. Fields are all or nothing: in "bad indentation" the title line comes
// before the fault, yet no title may be reported.
TEST(FrontMatter, ABlockThatCannotBeUsedIsAnErrorAndLeavesTheBody) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"invalid YAML", "---\ntitle: [unclosed\n---\nText\n"},
      {"bad indentation", "---\ntitle: A\n  - b\n c: d\n---\nText\n"},
      {"no mapping", "---\n- a\n- b\n---\nText\n"},
      {"larger than the bound",
       "---\ndescription: " + std::string(kMaxBytes, 'x') + "\n---\nText\n"},
  };
  for (const Case& c : cases) {
    Document doc = Split(c.text);
    EXPECT_TRUE(doc.err) << c.name;
    EXPECT_FALSE(doc.fields.title) << c.name;
    EXPECT_FALSE(doc.fields.description) << c.name;
    EXPECT_EQ(doc.body, "Text\n") << c.name;
  }
  // Just within the bound is still a block.
  const std::string within(kMaxBytes - std::string("description: \n").size(), 'x');
  // The key, its blank and the line end take 14 bytes, so the text between the fences is exactly
  // kMaxBytes long. The bound is therefore inclusive and counts the last line end.
  Document doc = Split("---\ndescription: " + within + "\n---\nText\n");
  EXPECT_FALSE(doc.err) << doc.err.Message();
  // EXPECT_TRUE keeps a mismatch from printing both long texts.
  EXPECT_TRUE(doc.fields.description == within);
}

// Publication starts at `publishDate` itself and ends just before `expiryDate`. With now at
// 12:00:00, a publish date of 12:00:00 is out and 12:00:01 is not yet, while an expiry of 12:00:01
// is still out and 12:00:00 is over.
TEST(FrontMatter, PublishedByDraftAndDates) {
  const codec::Time now = At("2024-06-01T12:00:00Z");
  struct Case {
    std::string yaml;
    bool published;
  } cases[] = {
      {"", true},
      {"draft: false", true},
      {"draft: true", false},
      {"publishDate: 2024-06-01T12:00:00Z", true},
      {"publishDate: 2024-06-01T12:00:01Z", false},
      {"expiryDate: 2024-06-01T12:00:01Z", true},
      {"expiryDate: 2024-06-01T12:00:00Z", false},
      {"publishDate: 2024-01-01\nexpiryDate: 2025-01-01", true},
  };
  for (const Case& c : cases) {
    // The empty case becomes a block holding one blank line, which must read as no fields and no
    // error.
    Document doc = Split("---\n" + c.yaml + "\n---\n");
    ASSERT_FALSE(doc.err) << c.yaml;
    EXPECT_EQ(Published(doc.fields, now), c.published) << c.yaml;
  }
}

}  // namespace
}  // namespace morgenfeld::frontmatter
