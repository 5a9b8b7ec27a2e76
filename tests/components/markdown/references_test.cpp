// Address resolution and the plain-text helpers of the renderer, case by case.
#include <gtest/gtest.h>

#include <string>

#include "internal/components/markdown/references.h"
#include "internal/components/markdown/text.h"

namespace morgenfeld::markdown {
namespace {

using LK = LinkTarget::Kind;
using IK = ImageTarget::Kind;

struct LinkCase {
  const char* url;
  LK kind;
  const char* page = "";
  const char* suffix = "";
};

// The page sits in its own folder, /kueste, so ../andere climbs to the root and down again, yet a
// bare andere names the same sibling page. A dot in the last segment needs a closing slash to
// count as a page: version-1.0/ is one, while version-1.0 is taken for a file and dropped. Paths
// from the root that fit no page, such as /feed.xml, stay as they are.
TEST(ResolveLink, FromThePageFolder) {
  const LinkCase cases[] = {
      {"", LK::kKeep},
      {"#teil", LK::kKeep},
      {"?q=1", LK::kKeep},
      {"https://example.org/a", LK::kKeep},
      {"MAILTO:a@b.de", LK::kKeep},
      {"//example.org/a", LK::kKeep},
      {"javascript:alert(1)", LK::kInert},
      {"JaVaScRiPt:alert(1)", LK::kInert},
      {" javascript:alert(1)", LK::kInert},
      {"data:text/html,x", LK::kInert},
      {"andere", LK::kPage, "andere"},
      {"andere/", LK::kPage, "andere"},
      {"./andere", LK::kPage, "andere"},
      {"./andere/", LK::kPage, "andere"},
      {"../andere/", LK::kPage, "andere"},
      {"../andere", LK::kPage, "andere"},
      {"/andere", LK::kPage, "andere"},
      {"andere#teil", LK::kPage, "andere", "#teil"},
      {"../andere/?x=1#y", LK::kPage, "andere", "?x=1#y"},
      {"%C3%BCber", LK::kPage, "über"},
      {"version-1.0/", LK::kPage, "version-1.0"},
      {".", LK::kPage, "kueste"},
      {"../kueste", LK::kPage, "kueste"},
      {"..", LK::kPage, ""},
      {"../", LK::kPage, ""},
      {"/", LK::kPage, ""},
      {"%2e%2e/andere", LK::kPage, "andere"},
      {"doc.pdf", LK::kDrop},
      {"version-1.0", LK::kDrop},
      {"../doc.pdf", LK::kDrop},
      {"andere/unter", LK::kDrop},
      {"../../etc/passwd", LK::kDrop},
      {"../..", LK::kDrop},
      {"a%2Fb", LK::kDrop},
      {"a%5Cb", LK::kDrop},
      {"a%00b", LK::kDrop},
      {"_entwurf", LK::kDrop},
      {"../.versteckt/", LK::kDrop},
      {"/_entwurf", LK::kDrop},
      {"/feed.xml", LK::kKeep},
      {"/en/andere", LK::kKeep},
      {"/../x", LK::kKeep},
  };
  // Rows that leave out page and suffix still check them: the defaults demand empty strings for
  // links that are kept, inert or dropped.
  for (const LinkCase& c : cases) {
    const LinkTarget got = ResolveLink(c.url, "/kueste");
    EXPECT_EQ(got.kind, c.kind) << c.url;
    EXPECT_EQ(got.page, c.page) << c.url;
    EXPECT_EQ(got.suffix, c.suffix) << c.url;
  }
}

TEST(ResolveImage, FromThePageFolder) {
  const struct {
    const char* url;
    IK kind;
    const char* path = "";
  } cases[] = {
      {"foto.jpg", IK::kStore, "/kueste/foto.jpg"},
      {"./foto.jpg", IK::kStore, "/kueste/foto.jpg"},
      {"foto.jpg?w=10#x", IK::kStore, "/kueste/foto.jpg"},
      {"sub//foto.jpg", IK::kStore, "/kueste/sub/foto.jpg"},
      {"../andere/bild.png", IK::kStore, "/andere/bild.png"},
      {"/andere/bild.png", IK::kStore, "/andere/bild.png"},
      {"neu%20bild.png", IK::kStore, "/kueste/neu bild.png"},
      {"../logo.svg", IK::kStore, "/logo.svg"},
      {"https://example.org/a.png", IK::kKeep},
      {"HTTP://example.org/a.png", IK::kKeep},
      {"//example.org/a.png", IK::kKeep},
      {"_titel.jpg", IK::kDrop},
      {"bilder/.alt/bild.png", IK::kDrop},
      {"../_entwurf/bild.png", IK::kDrop},
      {"/.intern/bild.png", IK::kDrop},
      {"", IK::kDrop},
      {"#x", IK::kDrop},
      {"data:image/png;base64,AAAA", IK::kDrop},
      {"javascript:alert(1)", IK::kDrop},
      {"mailto:a@b.de", IK::kDrop},
      {"../../etc/passwd", IK::kDrop},
      {"..", IK::kDrop},
      {"sub/", IK::kDrop},
      {".", IK::kDrop},
      {"a%2F..%2F..%2Fb.png", IK::kDrop},
  };
  for (const auto& c : cases) {
    const ImageTarget got = ResolveImage(c.url, "/kueste");
    EXPECT_EQ(got.kind, c.kind) << c.url;
    EXPECT_EQ(got.storePath, c.path) << c.url;
  }
}

// Callers may write the folder with or without slashes at either end; these four spellings must
// resolve alike, for images and for links.
TEST(ResolveImage, FolderFormsAreTheSame) {
  for (const char* folder : {"/kueste", "kueste", "/kueste/", "//kueste"}) {
    EXPECT_EQ(ResolveImage("foto.jpg", folder).storePath, "/kueste/foto.jpg") << folder;
    EXPECT_EQ(ResolveLink("../andere", folder).page, "andere") << folder;
  }
}

// Runs at either end vanish entirely instead of leaving one space. In the last row the six
// different blanks between a and b become a single space.
TEST(CollapseWhitespace, RunsBecomeOneSpace) {
  EXPECT_EQ(CollapseWhitespace(""), "");
  EXPECT_EQ(CollapseWhitespace(" \t\n "), "");
  EXPECT_EQ(CollapseWhitespace("  a \t\r\n\f\vb  c "), "a b c");
}

// The limit counts the ellipsis too. For "ab cd ef" and limit 5, four characters remain, "ab c",
// which would split "cd", so the cut moves back to "ab…". With limit 1 there is room for the
// ellipsis alone.
TEST(Shorten, CutsAtAWordAndEndsWithAnEllipsis) {
  const struct {
    const char* text;
    std::size_t limit;
    const char* want;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},  // exactly at the limit: unchanged
      {"ab cd ef", 8, "ab cd ef"},
      {"ab cd ef", 7, "ab cd…"},  // "ab cd e" would split "ef"
      {"ab cd ef", 6, "ab cd…"},  // the space after "cd" is a boundary
      {"ab cd ef", 5, "ab…"},
      {"abcdefgh", 5, "abcd…"},  // one long word: cut inside it
      {"ä ö ü ß", 5, "ä ö…"},    // characters, not bytes
      {"äöüßäöüß", 4, "äöü…"},   // never inside a character
      {"ab", 1, "…"},
  };
  // The limit is printed beside the text because the same text appears with several limits.
  for (const auto& c : cases) {
    EXPECT_EQ(Shorten(c.text, c.limit), c.want) << c.text << " / " << c.limit;
  }
}

}  // namespace
}  // namespace morgenfeld::markdown
