// What the store's answers cost and mean, seen from outside against real Redis and Apache: a
// name no file can have is a missing page that leaves the site ready, a missing page asked for
// again and again costs the store one listing, and the content site answers only GET and HEAD.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The site with its admin listener on a free loopback port.
class AdminSite {
 public:
  AdminSite(const std::string& mode, bool valkey)
      : adminPort_(ts::FreePort()), site_(optionsFor(mode, valkey, adminPort_)) {
    if (!ts::WaitForPort(adminPort_, 10s)) {
      throw std::runtime_error("no admin listener:\n" + site_.Log());
    }
  }

  SiteStack& site() { return site_; }
  int ReadyStatus() const { return ts::Request(adminPort_, "GET", "/readyz").status; }
  // The value of one series of /metrics ("name{labels}"), 0 when it is not there.
  double Metric(const std::string& series) const {
    const std::string page = ts::Request(adminPort_, "GET", "/metrics").body;
    const std::string start = series + " ";
    for (size_t at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) {
      if (at == 0 || page[at - 1] == '\n') return std::stod(page.substr(at + start.size()));
    }
    return 0;
  }
  // The store's calls, failures or not-found answers of all operations together.
  double Store(const std::string& family) const {
    double sum = 0;
    for (const char* op : {"read", "readdir", "stat"}) {
      sum += Metric("morgenfeld_store_" + family + "_total{op=\"" + op + "\"}");
    }
    return sum;
  }

 private:
  static SiteOptions optionsFor(const std::string& mode, bool valkey, int adminPort) {
    SiteOptions options;
    options.valkey = valkey;
    options.env = {{"SITE_MODE", mode}, {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}};
    return options;
  }

  int adminPort_;
  SiteStack site_;
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A page name longer than any file name: before, Apache refused it with 403, the site answered
// 500, and readiness went to 503 until the next good store call.
TEST(StoreAnswers, ANameNoFileCanHaveIsAMissingPageAndTheSiteStaysReady) {
  const std::string longName(300, 'a');
  struct Case {
    std::string mode;
    int status;  // as for a missing page in that mode
  };
  for (const Case& c : {Case{"content", 404}, Case{"placeholder", 500}}) {
    SCOPED_TRACE(c.mode);
    AdminSite admin(c.mode, true);
    ASSERT_EQ(admin.ReadyStatus(), 200);
    const ts::HttpResponse missing = admin.site().Get("/de/kein");
    const ts::HttpResponse tooLong = admin.site().Get("/de/" + longName);
    EXPECT_EQ(missing.status, c.status);
    EXPECT_EQ(tooLong.status, c.status);
    if (c.mode == "placeholder") {
      EXPECT_EQ(tooLong.body, "");
    } else {
      EXPECT_NE(tooLong.body.find("<title>Seite nicht gefunden"), std::string::npos);
    }
    EXPECT_EQ(admin.ReadyStatus(), 200);
    EXPECT_EQ(admin.Store("failures"), 0);
    if (c.mode == "placeholder") {
      // The placeholder site logs both as it always logged a missing page.
      EXPECT_EQ(Count(admin.site().Log(),
                      "DEBUG got page page=\"{UID: Title: CoverImageUID:}\" err=\"not found\"\n"),
                2)
          << admin.site().Log();
      continue;
    }
    // An image path whose names each fit, but which is too deep for Apache's file system: its
    // refusal (403) is a missing image too, and an answer of a reachable store.
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, 'd');
    const ts::HttpResponse image =
        admin.site().Get("/de/images/" + images::UIDFromPath(deep + "/x.png").value());
    EXPECT_EQ(image.status, 404);
    EXPECT_EQ(admin.ReadyStatus(), 200);
    EXPECT_EQ(admin.Store("failures"), 0);
    EXPECT_GE(admin.Store("not_found"), 2);
  }
}

// Robots ask for the same missing addresses all day; the store hears of each once a minute.
TEST(StoreAnswers, FiftyRequestsForAMissingPageCostOneListing) {
  for (bool valkey : {true, false}) {
    SCOPED_TRACE(valkey ? "cached" : "uncached");
    AdminSite admin("content", valkey);
    const double calls = admin.Store("calls");
    const double listings = admin.Metric("morgenfeld_store_calls_total{op=\"readdir\"}");
    const double misses = admin.Metric("morgenfeld_cache_misses_total");
    // The first miss also looks for a page that names the address as an alias, which reads the
    // pages (once a minute): one listing of the missing folder beside one reading of each page.
    ASSERT_EQ(admin.site().Get("/de/kein").status, 404);
    const double callsAfterFirst = admin.Store("calls");
    const double listingsAfterFirst = admin.Metric("morgenfeld_store_calls_total{op=\"readdir\"}");
    const double pages = static_cast<double>(SamplePages().size());
    EXPECT_EQ(listingsAfterFirst - listings, 1 + 1 + pages);
    EXPECT_EQ(callsAfterFirst - calls, 1 + 1 + 2 * pages);
    // The other 49 cost the store nothing.
    for (int i = 1; i < 50; ++i) ASSERT_EQ(admin.site().Get("/de/kein").status, 404) << i;
    EXPECT_EQ(admin.Metric("morgenfeld_store_calls_total{op=\"readdir\"}"), listingsAfterFirst);
    EXPECT_EQ(admin.Store("calls"), callsAfterFirst);
    EXPECT_EQ(admin.Store("failures"), 0);
    if (valkey) {
      // Nor does Valkey hear of them more than the first one did.
      EXPECT_EQ(admin.Metric("morgenfeld_cache_misses_total") - misses, 1 + 1 + 2 * pages);
    }
    // A page that is there is read as ever.
    EXPECT_EQ(admin.site().Get("/en/" + SamplePages()[0]).status, 200);
  }
}

TEST(StoreAnswers, TheContentSiteAnswersOnlyGetAndHead) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}};
  SiteStack site(options);
  const std::string page = "/de/" + SamplePages()[0];
  const std::string image =
      "/de/images/" + images::UIDFromPath("/" + SamplePages()[0] + "/cover.png").value();
  const std::vector<std::string> found = {"/de/",
                                          page,
                                          image,
                                          "/sitemap.xml",
                                          "/feed.xml",
                                          "/css/output.css",
                                          "/de/css/output.css",
                                          "/robots.txt"};
  for (const std::string& path : found) {
    for (const char* method : {"GET", "HEAD"}) {
      const ts::HttpResponse r = site.Request(method, path);
      EXPECT_EQ(r.status, 200) << method << " " << path;
      EXPECT_FALSE(r.HasHeader("Allow")) << method << " " << path;
    }
  }
  std::vector<std::string> paths = found;
  paths.insert(paths.end(), {"/de/kein", "/", "/kein"});
  for (const std::string& path : paths) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "OPTIONS", "FOO"}) {
      const ts::HttpResponse r = site.Request(method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method << " " << path;
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << method << " " << path;
      EXPECT_EQ(r.body, "Method Not Allowed\n") << method << " " << path;
    }
  }
  // Each is logged as any request is.
  EXPECT_NE(site.Log().find("INFO request method=FOO path=" + page + " duration="),
            std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::e2e
