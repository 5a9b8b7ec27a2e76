// The sitemap, the feed and the hashed built-in addresses of content mode over real sockets,
// against real Redis and Apache WebDAV holding the sample content; and both documents when the
// store fails on one page's file (a proxy in front of Apache answers 500 for it).
#include <expat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fault_proxy.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;

constexpr const char* kOrigin = "https://www.example.org";

SiteOptions ContentOptions(bool valkey = true) {
  SiteOptions options;
  options.valkey = valkey;
  options.env = {{"SITE_MODE", "content"}, {"SITE_NAME", "Testfeld"}, {"SITE_ORIGIN", kOrigin}};
  return options;
}

// Empty when `doc` is well-formed XML, else expat's complaint.
std::string XmlError(const std::string& doc) {
  XML_Parser p = XML_ParserCreate(nullptr);
  std::string err;
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR) {
    err = XML_ErrorString(XML_GetErrorCode(p));
  }
  XML_ParserFree(p);
  return err;
}

// The texts of every `<tag>...</tag>` of `doc`, in order.
std::vector<std::string> All(const std::string& doc, const std::string& tag) {
  std::vector<std::string> out;
  const std::regex re("<" + tag + "(?: [^>]*)?>([^<]*)</" + tag + ">");
  for (std::sregex_iterator it(doc.begin(), doc.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The title line ("# Küste") and the first paragraph of a sample content file, as the feed
// writes them (the sample texts hold no character that needs escaping).
std::string SampleTitle(const std::string& relPath) {
  std::string text = SampleFile(relPath);
  return text.substr(2, text.find('\n') - 2);
}
std::string SampleSummary(const std::string& relPath) {
  std::string text = SampleFile(relPath);
  size_t start = text.find("\n\n") + 2;
  return text.substr(start, text.find('\n', start) - start);
}

class ContentFeeds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = std::make_unique<SiteStack>(ContentOptions()); }
  static void TearDownTestSuite() { site_.reset(); }
  static std::unique_ptr<SiteStack> site_;
};
std::unique_ptr<SiteStack> ContentFeeds::site_;

TEST_F(ContentFeeds, SitemapListsEveryPublishedPageInBothLanguages) {
  ts::HttpResponse r = site_->Get("/sitemap.xml");
  ASSERT_EQ(r.status, 200) << site_->Log();
  EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(XmlError(r.body), "");
  std::vector<std::string> want = {std::string(kOrigin) + "/de/", std::string(kOrigin) + "/en/"};
  for (const std::string& uid : SamplePages()) {
    for (const char* lang : {"/de/", "/en/"}) want.push_back(kOrigin + std::string(lang) + uid);
  }
  std::vector<std::string> locs = All(r.body, "loc");
  std::sort(locs.begin(), locs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(locs, want);
  EXPECT_EQ(All(r.body, "lastmod").size(), want.size());
  // Three alternates (de, en, x-default) per address.
  size_t alternates = 0;
  for (size_t at = r.body.find("<xhtml:link"); at != std::string::npos;
       at = r.body.find("<xhtml:link", at + 1)) {
    ++alternates;
  }
  EXPECT_EQ(alternates, 3 * want.size());
  EXPECT_EQ(r.body.find("_drafts"), std::string::npos);
  EXPECT_EQ(r.body.find("_tools"), std::string::npos);
}

TEST_F(ContentFeeds, FeedHasEveryPageWithItsTitleAndFirstParagraph) {
  ts::HttpResponse r = site_->Get("/feed.xml");
  ASSERT_EQ(r.status, 200) << site_->Log();
  EXPECT_EQ(r.Header("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(XmlError(r.body), "");
  std::vector<std::string> titles = All(r.body, "title");
  std::vector<std::string> summaries = All(r.body, "summary");
  std::vector<std::string> updated = All(r.body, "updated");
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), "Testfeld");
  titles.erase(titles.begin());
  updated.erase(updated.begin());
  std::vector<std::string> wantTitles, wantSummaries, gotTitles(titles), gotSummaries(summaries);
  for (const std::string& uid : SamplePages()) {
    for (const char* file : {"/index.md", "/index.en.md"}) {
      wantTitles.push_back(SampleTitle(uid + file));
      wantSummaries.push_back(SampleSummary(uid + file));
    }
  }
  for (auto* v : {&wantTitles, &wantSummaries, &gotTitles, &gotSummaries}) {
    std::sort(v->begin(), v->end());
  }
  EXPECT_EQ(gotTitles, wantTitles);
  EXPECT_EQ(gotSummaries, wantSummaries);
  // Newest first: RFC 3339 in UTC sorts as text.
  EXPECT_TRUE(std::is_sorted(updated.rbegin(), updated.rend()));
  EXPECT_EQ(r.body.find("Entwurf"), std::string::npos);
}

// The document links its style sheet, scripts and icon at their hashed addresses, and each
// answers for a year.
TEST_F(ContentFeeds, PagesLinkHashedBuiltInFilesCachedForAYear) {
  ts::HttpResponse home = site_->Get("/de/");
  ASSERT_EQ(home.status, 200);
  const std::regex asset(R"#((?:src|href)="(/(?:css|js)/[^"]+|/favicon[^"]*)")#");
  std::vector<std::string> found;
  for (std::sregex_iterator it(home.body.begin(), home.body.end(), asset), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  // The scripts the language script brings in once the visitor reaches for the page.
  std::smatch enhance;
  ASSERT_TRUE(std::regex_search(home.body, enhance, std::regex(R"#(data-enhance="([^"]+)")#")));
  std::istringstream later(enhance[1].str());
  for (std::string address; later >> address;) found.push_back(address);
  ASSERT_GE(found.size(), 4u) << home.body;  // style sheet, htmx, preload, icon
  const std::regex hashed(R"(/.+\.[0-9a-f]{8}\.[a-z0-9]+)");
  bool preload = false;
  for (const std::string& address : found) {
    EXPECT_TRUE(std::regex_match(address, hashed)) << address;
    preload = preload || address.starts_with("/js/preload.min.");
    ts::HttpResponse r = site_->Get(address, {"Accept-Encoding: br, gzip"});
    EXPECT_EQ(r.status, 200) << address;
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable") << address;
  }
  EXPECT_TRUE(preload) << home.body;
}

// Without a cache the store's modification times show at once: a page written last leads the
// feed and its sitemap entry carries the new time.
TEST(ContentFeedsUncached, AChangedPageLeadsTheFeed) {
  SiteOptions options = ContentOptions(false);
  // Without a cache, the watch of the store is what tells that the kept feed is old.
  options.env["WATCH_PERIOD"] = "1s";
  SiteStack site(options);
  std::string before = site.Get("/feed.xml").body;
  ASSERT_FALSE(All(before, "updated").empty()) << site.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // store times are in seconds
  site.webdav().Put("bergsee/index.en.md", "# Mountain Lake\n\nRewritten today.\n");
  std::string after;
  EXPECT_TRUE(ts::Eventually(
      [&] {
        after = site.Get("/feed.xml").body;
        return after.find("Rewritten today.") != std::string::npos;
      },
      std::chrono::seconds(5)));
  std::vector<std::string> ids = All(after, "id");
  ASSERT_GE(ids.size(), 2u) << after;
  EXPECT_EQ(ids[1], std::string(kOrigin) + "/en/bergsee");  // ids[0] is the feed's
  EXPECT_EQ(All(after, "summary").front(), "Rewritten today.");
  std::vector<std::string> updated = All(after, "updated");
  EXPECT_GT(updated[1], All(before, "updated")[1]);
  EXPECT_EQ(updated[0], updated[1]) << "the feed's time is its newest entry's";
}

// The store answers 500 for one content file: that is no page that is gone, so neither document
// is given (no partial document with a tag that a cache would keep), until the store reads it
// again.
TEST(ContentFeedsFaults, AFileTheStoreFailsOnFailsBothDocuments) {
  FaultProxy proxy;
  SiteOptions options = ContentOptions();
  options.env["WEBDAV_ORIGIN"] = proxy.origin();
  SiteStack site(options);
  proxy.SetUpstream(site.webdav().port());
  proxy.Fail("/bergsee/index.en.md", 500);
  for (const char* path : {"/feed.xml", "/sitemap.xml"}) {
    ts::HttpResponse r = site.Get(path);
    EXPECT_EQ(r.status, 500) << path << "\n" << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << path;
    EXPECT_FALSE(r.HasHeader("ETag")) << path;
    EXPECT_EQ(r.body.find("<entry"), std::string::npos) << path;
  }
  EXPECT_GE(proxy.failed(), 2);
  EXPECT_EQ(site.Get("/de/bergsee").status, 200) << "the German file reads well";

  proxy.Fail("/bergsee/index.en.md", 0);
  ts::HttpResponse feed = site.Get("/feed.xml");
  EXPECT_EQ(feed.status, 200) << site.Log();
  EXPECT_TRUE(feed.HasHeader("ETag"));
  EXPECT_NE(feed.body.find(std::string(kOrigin) + "/en/bergsee"), std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::e2e
