// The content site through the whole binary, against real Redis and Apache WebDAV holding the
// sample content: the content route table, the language redirects, the cache headers, the pages
// in both languages and the images.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;

// Compared as one whole string, so the order of the names and the missing spaces count. The tests
// below expect it on redirects, errors and 404 answers as well as on pages.
constexpr const char* kVary = "HX-Request,Accept-Language,Accept-Encoding";
// Expected on 302 and 500 answers too; in the route table only the NotFound rows go without it.
constexpr const char* kContentCache = "public, max-age=45";

// The fields hold the text as it stands in the markup, with no entities decoded. The uid is the
// link target without its leading slash.
struct Tile {
  std::string uid;
  std::string title;
  std::string cover;  // the image address, "/images/" + identifier
};

// The tiles of a home page, in page order.
std::vector<Tile> Tiles(const std::string& html) {
  // Matches the markup literally, so a changed class or attribute order makes tiles vanish from
  // the result instead of raising an error; callers therefore compare the tile count or the uids
  // with the sample pages. Being static, the pattern is compiled once.
  static const std::regex tile(
      R"re(<img src="(/images/[A-Za-z0-9_-]*)" fetchpriority="high"[^>]*><div class="row-start-1 col-start-1"><a class="[^"]*" href="/([^"]*)" preload="mouseover"><h2 class="[^"]*">([^<]*)</h2></a>)re");
  std::vector<Tile> tiles;
  for (std::sregex_iterator it(html.begin(), html.end(), tile), end; it != end; ++it) {
    // Group order follows the markup, where the image comes first: group 1 is the cover, 2 the
    // uid, 3 the title.
    tiles.push_back({(*it)[2], (*it)[3], (*it)[1]});
  }
  return tiles;
}

// The "# Title" of a sample page's content file.
std::string SampleTitle(const std::string& uid, const std::string& file) {
  std::string text = SampleFile(uid + "/" + file);
  // For "# Abc\nText" the newline is at 5, so 3 characters from position 2 give "Abc". Without a
  // newline the length is huge and substr stops at the end of the text. A text shorter than two
  // characters would throw.
  return text.substr(2, text.find('\n') - 2);
}

// What the binary logged while `f` sent one request, up to and including its "request" line,
// which is written after the response has gone out.
template <class F>
std::string LoggedDuring(const SiteStack& site, F f) {
  // Taken before the request, so that lines of earlier requests are neither returned nor mistaken
  // for this one's.
  size_t before = site.Log().size();
  f();
  // The result of the wait is dropped: if the line never comes, the caller gets what was logged so
  // far and its own checks fail with that text.
  ts::Eventually([&] { return site.Log().find(" INFO request ", before) != std::string::npos; },
                 std::chrono::seconds(15));
  return site.Log().substr(before);
}

class SiteRoutes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts its own stack and sees no
  // log lines from another test.
  SiteStack site;
};

TEST_F(SiteRoutes, ContentRouteTable) {
  // Selects the body and log checks for a row; the status stands separately in the row.
  enum Kind { Home, Content, ImageError, PageError, StyleSheet, NotFound, Listing };
  struct Row {
    std::string method;
    std::string target;
    int status;
    Kind kind;
    std::string loggedPath;
  };
  // The logged path lacks the language prefix, the query and a trailing slash: "/en/foo/bar/"
  // becomes "/foo/bar". Only the first prefix goes, so "/en/de/foo" is logged as "/de/foo". An
  // unknown name of one segment gives 500, one of two segments 404.
  const std::vector<Row> rows = {
      {"GET", "/de/", 200, Home, "/"},
      {"GET", "/de", 200, Home, "/"},
      {"HEAD", "/de/", 200, Home, "/"},
      {"GET", "/de/kueste", 200, Content, "/kueste"},
      {"GET", "/de/kueste/", 200, Content, "/kueste"},
      {"GET", "/en/images/abc", 500, ImageError, "/images/abc"},
      {"GET", "/en/images/abc?w=1", 500, ImageError, "/images/abc"},
      {"GET", "/en/images", 500, PageError, "/images"},
      {"GET", "/de/favicon.png", 500, PageError, "/favicon.png"},
      {"GET", "/de/nichtda", 500, PageError, "/nichtda"},
      {"GET", "/de/css/output.css", 200, StyleSheet, "/css/output.css"},
      {"GET", "/de/a/b", 404, NotFound, "/a/b"},
      {"GET", "/en/foo/bar/", 404, NotFound, "/foo/bar"},
      {"GET", "/en/de/foo", 404, NotFound, "/de/foo"},
      {"POST", "/de/", 200, Listing, "/"},
      {"POST", "/de/foo", 404, NotFound, "/foo"},
  };
  const std::string styleSheet =
      ts::ReadFile(std::string(MORGENFELD_SOURCE_DIR) + "/web/static/css/output.css");
  // An empty expected text would let an empty answer pass as the style sheet.
  ASSERT_FALSE(styleSheet.empty());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    ts::HttpResponse r;
    std::string log = LoggedDuring(site, [&] { r = site.Request(row.method, row.target); });
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.Header("Vary"), kVary);
    EXPECT_EQ(r.Header("Cache-Control"), row.kind == NotFound ? "" : kContentCache);
    // Including " duration=" pins the end of the path, so a logged "/foo/" does not pass for
    // "/foo".
    EXPECT_NE(
        log.find("INFO request method=" + row.method + " path=" + row.loggedPath + " duration="),
        std::string::npos)
        << log;
    bool imageLine = log.find("ERROR error wile serving image") != std::string::npos;
    // Checked both ways: "/en/images" also answers 500, but must not log this line.
    EXPECT_EQ(imageLine, row.kind == ImageError) << log;
    switch (row.kind) {
      case Home:
        if (row.method == "HEAD") {
          EXPECT_EQ(r.body, "");
        } else {
          EXPECT_EQ(Tiles(r.body).size(), SamplePages().size());
        }
        break;
      case Content:
        EXPECT_NE(r.body.find("This is my page Title"), std::string::npos);
        break;
      case ImageError:
        EXPECT_EQ(r.body, "");
        // Holds for "?w=1" too, so the query is not taken into the identifier.
        EXPECT_NE(log.find("uid=abc"), std::string::npos) << log;
        break;
      case PageError:
        EXPECT_EQ(r.body, "");
        break;
      case StyleSheet:
        EXPECT_EQ(r.body, styleSheet);
        break;
      case NotFound:
        break;
      case Listing:
        for (const char* entry : {"css/", "favicon.png", "fonts/", "js/", "robots.txt"}) {
          EXPECT_NE(r.body.find(entry), std::string::npos) << entry;
        }
        break;
    }
  }
}

TEST_F(SiteRoutes, RedirectsToTheDetectedLanguage) {
  struct Row {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string location;
  };
  // Without a usable header the language is German, and "en ;q=0.5", with its space, counts as
  // unusable. In the French header, en at 0.8 wins over de at 0.7. "/EN" and "/fr" are no language
  // prefixes and stay in the path. Query and trailing slash are kept.
  const std::vector<Row> rows = {
      {"GET", "/", {}, "/de/"},
      {"GET", "/", {"Accept-Language: en-GB,en;q=0.9"}, "/en/"},
      {"GET", "/", {"Accept-Language: fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7"}, "/en/"},
      {"GET", "/", {"Accept-Language: en ;q=0.5"}, "/de/"},
      {"GET", "/foo?x=1&y=2", {}, "/de/foo?x=1&y=2"},
      {"GET", "/foo/", {}, "/de/foo/"},
      {"POST", "/foo", {}, "/de/foo"},
      {"GET", "/EN/foo", {}, "/de/EN/foo"},
      {"GET", "/fr/foo", {}, "/de/fr/foo"},
      {"GET", "/kueste", {"Accept-Language: en"}, "/en/kueste"},
      {"GET", "/css", {}, "/de/css"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    ts::HttpResponse r = site.Request(row.method, row.target, row.headers);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), row.location);
    EXPECT_EQ(r.Header("Cache-Control"), kContentCache);
    EXPECT_EQ(r.Header("Vary"), kVary);
  }
}

TEST_F(SiteRoutes, HomeShowsEveryPageInItsLanguageAndNothingHidden) {
  for (const auto& [language, file] : {std::pair{"de", "index.md"}, {"en", "index.en.md"}}) {
    SCOPED_TRACE(language);
    ts::HttpResponse r = site.Get(std::string("/") + language + "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    // rfind from position 0 can match only at the start, so this tests how the body begins.
    EXPECT_EQ(r.body.rfind("<!doctype html><html lang=\"", 0), 0u);

    std::set<std::string> uids;
    for (const Tile& tile : Tiles(r.body)) {
      uids.insert(tile.uid);
      EXPECT_EQ(tile.title, SampleTitle(tile.uid, file)) << tile.uid;
    }
    std::vector<std::string> pages = SamplePages();
    // Comparing sets leaves order and repeats out of account.
    EXPECT_EQ(uids, std::set<std::string>(pages.begin(), pages.end()));
    for (const char* hidden : {"_drafts", "_tools", ".notes", "Entwurf", "Draft"}) {
      // Searches the whole body, not just the tiles, so a hidden name in any other markup fails as
      // well.
      EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden;
    }
  }
  // The htmx form of the same page: the tiles alone.
  ts::HttpResponse fragment = site.Get("/de/", {"HX-Request: true"});
  ASSERT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.body.rfind("<div class=\"grid grid-cols-1 grid-rows-1\">", 0), 0u);
  EXPECT_EQ(Tiles(fragment.body).size(), SamplePages().size());
}

TEST_F(SiteRoutes, CoversArriveByteExactThroughTheImageEndpoint) {
  std::vector<Tile> tiles = Tiles(site.Get("/en/").body);
  // A tile the pattern missed would otherwise have its cover skipped silently by the loops below.
  ASSERT_EQ(tiles.size(), SamplePages().size());
  // Twice: the second round comes out of the cache.
  for (int round = 0; round < 2; ++round) {
    for (const Tile& tile : tiles) {
      SCOPED_TRACE(tile.uid + " round " + std::to_string(round));
      // The cover address already starts with "/images/", so the language prefix completes it.
      ts::HttpResponse r = site.Get("/en" + tile.cover);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("Cache-Control"), kContentCache);
      // Comparing inside EXPECT_TRUE keeps the image bytes out of the failure message.
      EXPECT_TRUE(r.body == SampleFile(tile.uid + "/cover.png")) << "body differs";
    }
  }
  // The identifier of the Markdown file beside a cover is refused: the endpoint serves images only.
  auto [coverPath, err] =
      images::PathFromUID(tiles[0].cover.substr(std::string("/images/").size()));
  ASSERT_FALSE(err) << err.Message();
  // "cover.png" has 9 characters; this check makes sure that cutting 9 below leaves just the
  // directory, as "x/cover.png" leaves "x/".
  ASSERT_EQ(coverPath.substr(coverPath.size() - 9), "cover.png");
  auto [markdownUID, err2] =
      images::UIDFromPath(coverPath.substr(0, coverPath.size() - 9) + "index.md");
  ASSERT_FALSE(err2);
  // The identifier is well formed, made by the same functions as the covers', so the refusal comes
  // from what it names and not from a failed decoding.
  ts::HttpResponse markdown = site.Get("/en/images/" + markdownUID);
  EXPECT_EQ(markdown.status, 500);
  EXPECT_EQ(markdown.body, "");
}

}  // namespace
}  // namespace morgenfeld::e2e
