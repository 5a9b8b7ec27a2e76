// The limits that keep pages away from the parser's slow cases: written pages and constructs up to
// each limit stay byte for byte, what goes beyond one renders as text, fenced code is left alone
// (and what only looks like a fence is not), and the slow cases the limits are for render fast.
#include "internal/components/markdown/limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "internal/components/markdown/markdown.h"

namespace morgenfeld::markdown {
namespace {

// The length is reserved first, since some tests build texts of megabytes from units of two bytes.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `unit` repeated up to `bytes`.
std::string Fill(std::string_view unit, std::size_t bytes) {
  // Rounds down to whole units, so the result may be a little shorter than asked for. The unit
  // must not be empty, as its size is the divisor.
  return Repeat(unit, bytes / unit.size());
}

// Counts matches that do not overlap, as the search goes on behind each one. `what` must not be
// empty, or the position would never advance.
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A table of `columns` columns with `rows` body rows.
std::string Table(std::size_t columns, std::size_t rows) {
  // Table(2, 1) gives the lines "| a | a |", "|---|---|" and "| b | b |". The header row comes on
  // top of the body rows, which matters wherever cells are counted.
  return "|" + Repeat(" a |", columns) + "\n|" + Repeat("---|", columns) + "\n" +
         Repeat("|" + Repeat(" b |", columns) + "\n", rows);
}

// A list nested `depth` deep by indentation, one item per level.
std::string IndentedList(std::size_t depth) {
  std::string out;
  // Each level is indented two spaces more, which is where the text of the level above begins. A
  // depth of 3 gives indents of 0, 2 and 4.
  for (std::size_t i = 0; i < depth; ++i) out += std::string(2 * i, ' ') + "- x\n";
  return out;
}

// Fixed replacements for page links and images. The checks on links below count on the /de/
// prefix.
Links TestLinks() {
  return {[](std::string_view uid) { return "/de/" + std::string(uid); },
          [](std::string_view, std::string_view) { return std::string("<img>"); }};
}

TEST(Limits, LeaveWrittenPagesAndEverythingUpToTheLimitsAsTheyAre) {
  std::vector<std::pair<std::string, std::string>> pages;
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(MORGENFELD_SOURCE_DIR "/examples/site")) {
    if (e.path().extension() != ".md") continue;
    // Binary, so line endings reach the comparison exactly as they are in the file.
    std::ifstream in(e.path(), std::ios::binary);
    pages.emplace_back(e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Without this, a wrong folder would leave the example pages out and the test would still pass.
  ASSERT_GE(pages.size(), 10u);
  pages.insert(
      pages.end(),
      {
          {"100 columns", "Text\n\n" + Table(kMaxTableColumns, 3)},
          {"all the cells, in two tables",
           Table(100, 249) + "\n" + Table(100, 249)},  // 2 x 250 rows of 100 cells
          {"a table below a paragraph of 100 lines",
           Repeat("Zeile\n", kMaxTableHeaderLines - 1) + Table(2, 2)},
          {"32 block quotes", Repeat(">", kMaxNesting) + " Zitat\n"},
          {"32 lists on one line", Repeat("- ", kMaxNesting) + "x\n"},
          {"32 lists by indentation", IndentedList(kMaxNesting)},
          {"32 ordered lists", Repeat("1. ", kMaxNesting) + "x\n"},
          {"a long thematic break", Repeat("- ", 60) + "\n"},
          {"1000 delimiters", Repeat("*a* [b](c) ~d~ _e_ ", kMaxDelimiters / 10) + "\n"},
          {"100 at-signs in a line", Repeat("a@b.de ", kMaxAtSigns) + "\n"},
          {"fenced code", "```\n" + Repeat("x_y *p [i] ~a\n", 2000) + Repeat(">", 40) + " x\n" +
                              "|" + Repeat("-|", 200) + "\n" + Repeat("a@", 200) + "\n```\n"},
          {"escaped delimiters", Repeat("\\* \\_ \\[ ", 1000) + "\n"},
          {"a page of the greatest size", Fill("Ein Satz.\n", kMaxBytes)},
      });
  for (const auto& [name, text] : pages) {
    const Bounded b = Bound(text);
    EXPECT_EQ(b.limits, 0u) << name << ": " << LimitNames(b.limits);
    // Compared inside EXPECT_TRUE so that a failure prints the name instead of two whole pages.
    EXPECT_TRUE(b.text == text) << name;
  }
}

struct Beyond {
  const char* name;
  std::string markdown;
  Limit limit;
  std::function<void(const std::string& html)> check;
};

// Lets the test framework show a failing case by its name.
void PrintTo(const Beyond& c, std::ostream* os) { *os << c.name; }

class BeyondALimit : public ::testing::TestWithParam<Beyond> {};

TEST_P(BeyondALimit, RendersAsText) {
  const Beyond& c = GetParam();
  const Rendered r = Render(c.markdown, "/p", TestLinks());
  // Equality and not a bit test: the case must reach its own limit and no other one.
  EXPECT_EQ(r.limits, static_cast<unsigned>(c.limit)) << LimitNames(r.limits);
  c.check(r.html);
}

const Beyond kBeyond[] = {
    {"WideTable", "Text\n\n" + Table(kMaxTableColumns + 1, 2), kLimitTable,
     [](const std::string& html) {
       EXPECT_EQ(Count(html, "<table"), 0u);
       EXPECT_EQ(Count(html, "|" + Repeat("---|", kMaxTableColumns + 1)), 1u)
           << "the delimiter row reads as written";
       // The markdown contains no backslash, so one in the page could only have been added by the
       // bounding and left visible.
       EXPECT_EQ(Count(html, "\\"), 0u);
     }},
    {"TablesBeyondTheCells", Table(100, 300) + "\n" + Table(100, 300) + "\n" + Table(2, 2),
     kLimitTable,
     [](const std::string& html) {
       // 30,100 cells fit; the second table's would go beyond, the small third fits again.
       EXPECT_EQ(Count(html, "<table"), 2u);
       // The first table has 100 * 300 body cells and the small one 4. The header cells are not td
       // elements and so are not in this count.
       EXPECT_EQ(Count(html, "<td>b</td>"), 100u * 300 + 2 * 2);
     }},
    {"TableBelowALongParagraph", Repeat("Zeile\n", kMaxTableHeaderLines + 1) + Table(2, 2),
     kLimitTable, [](const std::string& html) { EXPECT_EQ(Count(html, "<table"), 0u); }},
    {"DeepBlockQuotes", Repeat(">", kMaxNesting + 8) + " Zitat\n" + Repeat("lazy\n", 3),
     kLimitNesting,
     [](const std::string& html) {
       EXPECT_EQ(Count(html, "<blockquote>"), kMaxNesting);
       // Of the 40 markers 32 open a quote and the other 8 stay in front of the text.
       EXPECT_EQ(Count(html, Repeat("&gt;", 8) + " Zitat"), 1u);
     }},
    {"DeepListsOnOneLine", Repeat("- ", kMaxNesting + 1) + "x\n", kLimitNesting,
     [](const std::string& html) {
       EXPECT_EQ(Count(html, "<ul>"), kMaxNesting);
       // The 33rd marker is text inside the innermost of 32 lists.
       EXPECT_EQ(Count(html, "<li>- x</li>"), 1u);
     }},
    {"DeepListsByIndentation", IndentedList(kMaxNesting + 10), kLimitNesting,
     [](const std::string& html) { EXPECT_EQ(Count(html, "<ul>"), kMaxNesting); }},
    {"DeepOrderedLists", Repeat("1. ", kMaxNesting + 1) + "x\n", kLimitNesting,
     [](const std::string& html) {
       EXPECT_EQ(Count(html, "<ol>"), kMaxNesting);
       EXPECT_EQ(Count(html, "<li>1. x</li>"), 1u);
     }},
    {"EmphasisRun", Repeat("*a* ", 600) + "\n\n" + Repeat("*b* ", 400) + "\n", kLimitDelimiters,
     [](const std::string& html) {
       // 500 of the first paragraph's, and all of the next one's, which counts anew.
       EXPECT_EQ(Count(html, "<em>a</em>"), kMaxDelimiters / 2);
       // The first paragraph has 1200 asterisks. The limit of 1000 covers 500 pairs and leaves 100
       // of the 600 as text.
       EXPECT_EQ(Count(html, "*a*"), 100u);
       EXPECT_EQ(Count(html, "<em>b</em>"), 400u);
     }},
    {"BracketRun", Repeat("[a](b) ", 600) + "\n", kLimitDelimiters,
     [](const std::string& html) {
       // A link counts with its two square brackets, so the limit allows 500 links and the last
       // 100 read as written.
       EXPECT_EQ(Count(html, "<a href=\"/de/b\">a</a>"), kMaxDelimiters / 2);
       EXPECT_EQ(Count(html, "[a](b)"), 100u);
     }},
    {"StrikethroughRun", Repeat("~_*_ ", 400) + "\n", kLimitDelimiters,
     [](const std::string& html) { EXPECT_EQ(Count(html, "\\"), 0u); }},
    {"AtSigns", Repeat("a@", 250) + "\n", kLimitAtSigns,
     [](const std::string& html) {
       EXPECT_EQ(html, "<p>" + Repeat("a@", 250) + "</p>\n") << "the same text, unbroken";
     }},
    {"Size", Fill("Eine Zeile.\n", kMaxBytes + 4096), kLimitSize,
     [](const std::string& html) { EXPECT_EQ(Count(html, "Eine Zeile."), kMaxBytes / 12); }},
};

// The names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Markdown, BeyondALimit, ::testing::ValuesIn(kBeyond),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, CutALongPageAfterItsLastWholeLineOrCharacter) {
  const Bounded lines = Bound(Fill("Zeile\r\n", kMaxBytes + 100));
  EXPECT_EQ(lines.limits, static_cast<unsigned>(kLimitSize));
  EXPECT_LE(lines.text.size(), kMaxBytes);
  // The page is cut behind a complete line ending, so the carriage return keeps its line feed.
  EXPECT_TRUE(lines.text.ends_with("Zeile\r\n"));
  const Bounded oneLine = Bound(Repeat("ä", kMaxBytes));  // two bytes each
  EXPECT_EQ(oneLine.text.size(), kMaxBytes);
  // One byte and then pairs make kMaxBytes + 1 bytes. A cut at exactly kMaxBytes would split the
  // last character, so the whole of it has to go.
  const Bounded odd = Bound("x" + Repeat("ä", kMaxBytes / 2));
  EXPECT_EQ(odd.text.size(), kMaxBytes - 1) << "no character is cut in two";
}

// Lines that look like a fence but may not be one to the parser (inside raw HTML, below a
// possible link definition, too far in, after a list marker) keep the limits on what follows.
TEST(Limits, OnlyLinesThatSurelyOpenAFenceLeaveCodeAlone) {
  // 1200 delimiters in one paragraph, above the limit of 1000, so a limit is reported unless the
  // line is taken as code.
  const std::string run = Repeat("*a* ", 600);
  const struct {
    const char* name;
    std::string before;
    std::string indent;  // of the code line
    bool fenced;
  } cases[] = {
      {"fence", "```\n", "", true},
      {"tilde fence in a quote", "> ~~~~ info\n", "> ", true},
      {"fence in a list item", "- a\n\n  ```\n", "  ", true},
      {"fence whose quote has ended", "> ```\n", "", false},
      {"fence whose list item has ended", "- a\n\n  ```\n", "", false},
      {"inside an HTML block", "<div>\n```\n\n", "", false},
      {"inside an HTML comment", "<!--\n\n```\n-->\n", "", false},
      {"below a link definition", "[a]:\n```\n", "", false},
      {"indented code", "    ```\n", "", false},
      {"after a list marker", "- ```\n", "", false},
      {"backtick in the info string", "``` a`b\n", "", false},
      {"closed before", "```\ncode\n```\n", "", false},
  };
  for (const auto& c : cases) {
    const Bounded b = Bound(c.before + c.indent + run + "\n");
    // No limit reached means that the run was left alone as fenced code. Each other row has to
    // report one.
    EXPECT_EQ(b.limits == 0, c.fenced) << c.name;
  }
}

// Each of the parser's slow cases, large enough that without its limit it takes from many seconds
// to minutes; within the limits it takes well below a second.
TEST(Limits, TheParsersSlowCasesRenderFast) {
  const struct {
    const char* name;
    std::string markdown;
  } cases[] = {
      {"table of 10,000 columns", Table(10'000, 3)},
      {"rows of one cell below a wide header", Table(100, 0) + Repeat("x\n", 100'000)},
      {"a table below a long paragraph", Repeat("a\n", 20'000) + "-:\n"},
      {"deep block quotes with lazy lines", Repeat(">", 200'000) + " a\n" + Repeat("x\n", 100'000)},
      {"deep lists with lazy lines", Repeat("- ", 100'000) + "a\n" + Repeat("x\n", 100'000)},
      {"strikethrough among emphasis", Fill("~_*_ ", 300'000)},
      {"images around links", Fill("![[]()", 300'000)},
      {"e-mail autolinks", Fill("a@", 1'000'000)},
      {"the whole page", Fill("~_<*_ ", 3 * kMaxBytes)},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // Timed through Render, so the cost of applying the limits counts as well as that of the
    // parser.
    const Rendered r = Render(c.markdown, "/p", TestLinks());
    const auto took = std::chrono::steady_clock::now() - start;
    // Makes sure that the case still goes beyond a limit; one that fits would say nothing about
    // what the limits do for speed.
    EXPECT_NE(r.limits, 0u) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(Limits, HaveNamesForTheLog) {
  EXPECT_EQ(LimitNames(0), "");
  // The limits are bits that can be combined, and their names come joined by commas without
  // spaces.
  EXPECT_EQ(LimitNames(kLimitSize | kLimitNesting | kLimitAtSigns), "size,nesting,at-signs");
}

}  // namespace
}  // namespace morgenfeld::markdown
