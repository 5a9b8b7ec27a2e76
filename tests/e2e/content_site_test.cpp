// Content mode over real sockets, against real Redis and Apache WebDAV holding the sample
// content: every sample page renders its Markdown with its title and metadata in both languages,
// tiles and images keep the language, a fragment carries its out-of-band parts, drafts and
// missing pages and images answer 404 kept briefly, a failing store 500 with no-store, and no
// page names another origin than its own.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/platform/html/html.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
namespace html = platform::html;

// Passed to the binary as SITE_ORIGIN. The tests connect to a local port, so finding this origin
// in canonical, alternate, og:image, feed and sitemap addresses shows that they are built from the
// setting.
constexpr const char* kOrigin = "https://www.example.org";
// Ends the title of a content page, as in "Küste – Testfeld", stands alone as the title of the
// home page, and names the feed link.
constexpr const char* kName = "Testfeld";

SiteOptions ContentOptions() {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"SITE_NAME", kName}, {"SITE_ORIGIN", kOrigin}};
  return options;
}

// The text of the first title line ("# Küste") of a sample content file.
std::string TitleOf(const std::string& relPath) {
  // The match holds iterators into the searched string, so the text is kept in a named variable
  // that lives as long as the match.
  std::smatch m;
  const std::string text = SampleFile(relPath);
  // The "#" has to open a line and be followed by a blank: "# Küste" yields "Küste", while "##
  // Anreise" does not match because a second "#" follows the first. A file without such a line
  // yields an empty string, which callers have to rule out before they search for it.
  if (!std::regex_search(text, m, std::regex(R"((?:^|\n)#[ \t]+([^\n]+))"))) return "";
  return m[1].str();
}

// Takes a path with its leading slash, such as "/kueste/cover.png". The identifier is computed
// here from the path alone, without asking the store, so it can also be had for files that do not
// exist.
std::string ImageUID(const std::string& path) { return images::UIDFromPath(path).value(); }

// Every address a page's markup makes the browser fetch or link to (src and href values).
std::vector<std::string> Addresses(const std::string& body) {
  std::vector<std::string> out;
  // The pattern itself contains a closing parenthesis followed by a quote, which would end a plain
  // raw string; the "#" in the delimiter prevents that. Nothing anchors the attribute's name, so
  // one that merely ends in src or href is collected too.
  const std::regex attr(R"#((?:src|href)="([^"]*)")#");
  for (std::sregex_iterator it(body.begin(), body.end(), attr), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// One stack serves all tests of this fixture, because starting it for each would be slow. A test
// may therefore not change content that another one reads; the one write here goes into _drafts,
// which the home page must not show anyway.
class ContentSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = std::make_unique<SiteStack>(ContentOptions()); }
  // Ends the stack while the test program is still running normally, instead of leaving it to the
  // destruction of static objects at exit.
  static void TearDownTestSuite() { site_.reset(); }
  static std::unique_ptr<SiteStack> site_;
};
std::unique_ptr<SiteStack> ContentSite::site_;

TEST_F(ContentSite, EverySamplePageRendersItsMarkdownWithTitleAndMetadata) {
  for (const std::string& uid : SamplePages()) {
    for (const std::string lang : {"de", "en"}) {
      SCOPED_TRACE(lang + "/" + uid);
      // The expected title comes from the Markdown source: index.md for German, index.en.md for
      // English. It is escaped because it is compared with markup.
      const std::string title =
          html::Escape(TitleOf(uid + (lang == "en" ? "/index.en.md" : "/index.md")));
      // An empty title means that the sample file has no title line; the test stops here rather
      // than reporting misleading mismatches further down.
      ASSERT_FALSE(title.empty());
      ts::HttpResponse r = site_->Get("/" + lang + "/" + uid);
      ASSERT_EQ(r.status, 200);
      const std::string& body = r.body;
      const std::string page = std::string(kOrigin) + "/" + lang + "/" + uid;
      EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"" + lang + "\">"));
      EXPECT_NE(body.find("<title>" + title + " – " + kName + "</title>"), std::string::npos);
      EXPECT_NE(body.find(">" + title + "</h1>"), std::string::npos);
      EXPECT_NE(body.find(R"(<meta name="description" content=")"), std::string::npos);
      EXPECT_NE(body.find(R"(<link rel="canonical" href=")" + page + R"(">)"), std::string::npos);
      // Each page lists both languages, its own included, so the same two links are expected
      // whichever language was asked for.
      for (const std::string alt : {"de", "en"}) {
        EXPECT_NE(body.find(R"(<link rel="alternate" hreflang=")" + alt + R"(" href=")" + kOrigin +
                            "/" + alt + "/" + uid + R"(">)"),
                  std::string::npos);
      }
      // Visitors of no listed language are sent to the German page. The search ends with the uid,
      // so whatever follows it in the attribute is not compared.
      EXPECT_NE(body.find(R"(hreflang="x-default" href=")" + std::string(kOrigin) + "/de/" + uid),
                std::string::npos);
      // Only the start of the address is compared: the page's own language has to be in it,
      // whichever image was chosen.
      EXPECT_NE(body.find(R"(<meta property="og:image" content=")" + std::string(kOrigin) + "/" +
                          lang + "/images/"),
                std::string::npos);
      // The Markdown is rendered: paragraphs, and neither the title line's "#" nor the
      // placeholder body.
      EXPECT_NE(body.find("<p>"), std::string::npos);
      EXPECT_EQ(body.find("\n# "), std::string::npos);
      EXPECT_EQ(body.find("LOL"), std::string::npos);
    }
  }
}

TEST_F(ContentSite, HomeTilesAndImagesCarryTheLanguage) {
  for (const std::string lang : {"de", "en"}) {
    SCOPED_TRACE(lang);
    ts::HttpResponse r = site_->Get("/" + lang + "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("<title>") + kName + "</title>"), std::string::npos);
    for (const std::string& uid : SamplePages()) {
      // The closing quote belongs to the search: without it a tile for "/de/kueste" would also be
      // found in a longer address that begins the same way.
      EXPECT_NE(r.body.find(R"(href="/)" + lang + "/" + uid + R"(")"), std::string::npos) << uid;
      const std::string cover = "/" + lang + "/images/" + ImageUID("/" + uid + "/cover.png");
      // The page adds a version to the cover's address. Its value is not compared, and the request
      // below shows that the image also answers without it.
      EXPECT_NE(r.body.find(R"(src=")" + cover + "?v="), std::string::npos) << uid;
    }
    EXPECT_EQ(r.body.find("_drafts"), std::string::npos);
    const std::string first =
        "/" + lang + "/images/" + ImageUID("/" + SamplePages()[0] + "/cover.png");
    ts::HttpResponse image = site_->Get(first);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.Header("Content-Type"), "image/png");
    EXPECT_FALSE(image.Header("ETag").empty());
  }
}

TEST_F(ContentSite, AFragmentCarriesTheOutOfBandParts) {
  const std::string uid = SamplePages()[0];
  const std::string title = html::Escape(TitleOf(uid + "/index.en.md"));
  ts::HttpResponse r = site_->Get("/en/" + uid, {"HX-Request: true"});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<template data-head><title>" + title + " – " + kName + "</title>"),
            std::string::npos)
      << r.body;
  // The header has to come first in the fragment, marked for an out-of-band swap so that htmx
  // replaces the one already on the page.
  EXPECT_TRUE(r.body.starts_with(R"(<header id="site-header" data-hx-swap-oob="true")"));
  EXPECT_NE(r.body.find(R"(<a href="/de/)" + uid + R"(" hreflang="de")"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<div data-lang="en">)"), std::string::npos);
  EXPECT_EQ(r.body.find("<html"), std::string::npos);
  EXPECT_FALSE(r.Header("ETag").empty());
  // Vary may arrive as several fields and field names ignore case, so all values are joined before
  // the search. The comma keeps neighbouring values apart.
  std::string vary;
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "Vary") == 0) vary += value + ",";
  }
  // When htmx restores a page from history it sends this field and needs the whole document, so a
  // cache has to keep that answer apart from the fragment.
  EXPECT_NE(vary.find("HX-History-Restore-Request"), std::string::npos) << vary;

  // The script that copies data-lang into the html element, at the address the document names.
  ts::HttpResponse document = site_->Get("/en/" + uid);
  // The file name carries eight hex digits that may change with the script, so the address is read
  // from the page. The match points into document.body, which has to outlive it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(document.body, m,
                                std::regex(R"#(<script defer src="(/js/lang\.[0-9a-f]{8}\.js)")#")))
      << document.body;
  ts::HttpResponse script = site_->Get(m[1].str());
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("htmx:afterSwap"), std::string::npos);
  EXPECT_NE(script.body.find("data-lang"), std::string::npos);
}

TEST_F(ContentSite, MissingDraftAndUnreadableAnswer404KeptBriefly) {
  // The bytes are those of a real cover, so a 404 for this image comes from its folder and not
  // from unreadable content.
  site_->webdav().Put("_drafts/bild.png", SampleFile(SamplePages()[0] + "/cover.png"));
  // The header list also decides what is expected: an empty one asks for a whole document that
  // shared caches may keep, HX-Request for a fragment with private caching. The rows cover absent
  // pages, private names, an identifier that decodes to "!!!", and existing files that are no
  // images, such as kueste/index.md.
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string text;
  } cases[] = {
      {"/de/gibtsnicht", {}, "Seite nicht gefunden"},
      {"/en/gibtsnicht", {"HX-Request: true"}, "Page not found"},
      {"/de/_drafts", {}, "Seite nicht gefunden"},
      {"/de/.notes", {}, "Seite nicht gefunden"},
      {"/de/images/%21%21%21", {}, "Seite nicht gefunden"},
      {"/en/images/" + ImageUID("/_drafts/bild.png"), {}, "Page not found"},
      {"/en/images/" + ImageUID("/_drafts/index.md"), {}, "Page not found"},
      {"/de/images/" + ImageUID("/kueste/fehlt.png"), {}, "Seite nicht gefunden"},
      {"/de/images/" + ImageUID("/kueste/index.md"), {}, "Seite nicht gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ts::HttpResponse r = site_->Get(c.target, c.headers);
    EXPECT_EQ(r.status, 404);
    // A fragment is the client's alone.
    EXPECT_EQ(r.Header("Cache-Control"),
              c.headers.empty() ? "public, max-age=45" : "private, max-age=45");
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_NE(r.body.find(c.text), std::string::npos);
    EXPECT_EQ(r.body.find("Entwurf"), std::string::npos);
    EXPECT_EQ(r.body.starts_with("<!doctype html>"), c.headers.empty());
  }
}

TEST_F(ContentSite, NoPageNamesAnotherOrigin) {
  // The 404 page is included, since it is built with a head and links of its own.
  std::vector<std::string> targets = {"/de/", "/en/", "/de/gibtsnicht"};
  for (const std::string& uid : SamplePages()) targets.push_back("/en/" + uid);
  for (const std::string& target : targets) {
    ts::HttpResponse r = site_->Get(target);
    // Links that the visitor follows by choice may lead anywhere; nothing loads by itself from
    // elsewhere: every src and every href of the head is on the site's own origin.
    const std::string head = r.body.substr(0, r.body.find("</head>"));
    // The head may spell out the site's origin because canonical and alternate links have to be
    // absolute.
    for (const std::string& address : Addresses(head)) {
      EXPECT_TRUE(address.starts_with("/") || address.starts_with(kOrigin))
          << target << ": " << address;
    }
    // This covers the whole page and is stricter than the head's check: a src may not even spell
    // out the site's own origin.
    const std::regex src(R"#(src="([^"]*)")#");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), src), end; it != end; ++it) {
      EXPECT_TRUE((*it)[1].str().starts_with("/")) << target << ": " << (*it)[1].str();
    }
    EXPECT_EQ(r.body.find(site_->cdnOrigin()), std::string::npos) << target;
    EXPECT_EQ(r.body.find(site_->placeholderOrigin()), std::string::npos) << target;
  }
}

TEST_F(ContentSite, EveryPageLinksTheFeedThatAnswersBesideTheSitemap) {
  ts::HttpResponse home = site_->Get("/de/");
  EXPECT_NE(home.body.find(R"(<link rel="alternate" type="application/atom+xml" title=")" +
                           std::string(kName) + R"(" href="/feed.xml">)"),
            std::string::npos);
  for (const std::string target : {"/feed.xml", "/sitemap.xml"}) {
    ts::HttpResponse r = site_->Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find(std::string(kOrigin) + "/en/" + SamplePages()[0]), std::string::npos)
        << target;
  }
}

// Runs a stack of its own, since the shared one is started with working settings.
TEST(ContentSiteStore, AFailingStoreAnswers500WithAShortPage) {
  SiteOptions options = ContentOptions();
  // Without a cache, no answer can come from content that was read earlier; each request depends
  // on the store.
  options.valkey = false;
  options.env["TEST_PW"] = "not-the-password";
  SiteStack site(options);
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string text;
  } cases[] = {
      {"/de/", {}, "Die Seite kann nicht angezeigt werden"},
      {"/en/kueste", {}, "The page cannot be shown"},
      {"/en/kueste", {"HX-Request: true"}, "The page cannot be shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ts::HttpResponse r = site.Get(c.target, c.headers);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_NE(r.body.find(c.text), std::string::npos);
    // Neither the stack's real password nor the wrong one given to the binary may show up in the
    // error page.
    EXPECT_EQ(r.body.find(options.password), std::string::npos);
    EXPECT_EQ(r.body.find("not-the-password"), std::string::npos);
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
