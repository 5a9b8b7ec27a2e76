// How the whole binary starts against its outside services (reachable, refusing, missing) and
// what the cache changes: the start-up log order, secrets kept out of the log, and the same home
// page with and without Valkey.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;

// The start-up lines of interest, in the order they were logged, without time stamps and
// attribute values except the path of "registering file".
std::vector<std::string> StartupEvents(const SiteStack& site) {
  static const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO registering file path=\S+|ERROR could not connect webdavClient|ERROR failed to create valkey client|INFO Server started)( |$))");
  std::vector<std::string> events;
  for (const std::string& l : site.LogLines()) {
    std::smatch m;
    if (std::regex_search(l, m, line)) events.push_back(m[1]);
  }
  return events;
}

std::vector<std::string> Expected(bool webdavError, bool valkeyError) {
  std::vector<std::string> events;
  for (const char* path :
       {"/css/input.css", "/css/output.css", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2",
        "/fonts/Outfit-LatinExt-Variable.woff2", "/js/htmx.min.js", "/robots.txt"}) {
    events.push_back(std::string("INFO registering file path=") + path);
  }
  if (webdavError) events.push_back("ERROR could not connect webdavClient");
  if (valkeyError) events.push_back("ERROR failed to create valkey client");
  events.push_back("INFO Server started");
  return events;
}

TEST(SiteStartup, LogsOutsideFailuresInOrderAndKeepsServing) {
  struct Row {
    std::string name;
    SiteOptions options;
    bool webdavError;
    bool valkeyError;
    int homeStatus;
    std::vector<std::string> secrets;  // texts that must never reach the log
  };
  std::vector<Row> rows;
  rows.push_back({"all reachable", {}, false, false, 200, {"site-test-pw"}});
  {
    SiteOptions o;
    o.valkey = false;
    o.env["TEST_PW"] = "Wr0ng-Store-Secret";
    rows.push_back({"store refuses, no valkey", o, true, true, 500, {"Wr0ng-Store-Secret"}});
  }
  {
    SiteOptions o;
    o.env["TEST_PW"] = "";
    rows.push_back({"empty store password", o, true, false, 500, {"site-test-pw"}});
  }
  {
    SiteOptions o;
    o.valkeyPassword = "Right-Cache-Secret";
    rows.push_back({"valkey password accepted", o, false, false, 200, {"Right-Cache-Secret"}});
  }
  {
    SiteOptions o;
    o.valkeyPassword = "Right-Cache-Secret";
    o.env["VALKEY_PASSWORD"] = "Wr0ng-Cache-Secret";
    rows.push_back({"valkey password refused",
                    o,
                    false,
                    true,
                    200,
                    {"Right-Cache-Secret", "Wr0ng-Cache-Secret"}});
  }

  {
    SiteOptions o;
    o.https = true;
    rows.push_back({"store over https with its CA", o, false, false, 200, {"site-test-pw"}});
  }
  {
    SiteOptions o;
    o.https = true;
    o.trustStoreCA = false;
    rows.push_back({"store over https, CA not trusted", o, true, false, 500, {"site-test-pw"}});
  }

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    SiteStack site(row.options);
    EXPECT_EQ(site.Get("/de/").status, row.homeStatus);
    EXPECT_EQ(StartupEvents(site), Expected(row.webdavError, row.valkeyError)) << site.Log();
    std::string log = site.Log();
    for (const std::string& secret : row.secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
  }
}

TEST(SiteStartup, HomeIsTheSameWithAndWithoutTheCache) {
  // Both stacks name the same (closed) outside origins, so that their pages can be compared.
  SiteOptions withCache;
  withCache.env = {{"CDN_ORIGIN", "http://127.0.0.1:9"},
                   {"PLACEHOLDER_ORIGIN", "http://127.0.0.1:9"}};
  SiteOptions noCache = withCache;
  noCache.valkey = false;

  SiteStack cached(withCache);
  std::string cold = cached.Get("/en/").body;
  size_t before = cached.Log().size();
  std::string warm = cached.Get("/en/").body;
  ASSERT_FALSE(cold.empty());
  EXPECT_EQ(warm, cold);
  // The second request is answered from Valkey alone.
  ASSERT_TRUE(
      ts::Eventually([&] { return cached.Log().size() > before; }, std::chrono::seconds(15)));
  std::string warmLog = cached.Log().substr(before);
  EXPECT_NE(warmLog.find("DEBUG cache hit key=webdav:readdir:/"), std::string::npos) << warmLog;
  EXPECT_EQ(warmLog.find("cache miss"), std::string::npos) << warmLog;

  ts::RedisServer& redis = *cached.redis();
  std::string ttl = redis.Cli({"TTL", "webdav:readdir:/"});
  EXPECT_GT(std::stoi(ttl), 89000);
  EXPECT_LE(std::stoi(ttl), 90000);
  std::string keys = redis.Cli({"--raw", "KEYS", "webdav:*"}) + "\n";
  for (const std::string& uid : SamplePages()) {
    EXPECT_NE(keys.find("webdav:readdir:" + uid + "\n"), std::string::npos) << uid;
  }
  // Entries whose names start with "." or "_" are never asked for.
  for (const char* hidden : {"_drafts", "_tools", ".notes"}) {
    EXPECT_EQ(keys.find(hidden), std::string::npos) << keys;
  }

  // Valkey going away while the site runs: answers come from the store, the same as before; once
  // it is back (empty), the entries are written again.
  redis.Stop();
  EXPECT_EQ(cached.Get("/en/").body, cold);
  redis.Start();
  EXPECT_TRUE(ts::Eventually(
      [&] {
        return cached.Get("/en/").body == cold && redis.Cli({"EXISTS", "webdav:readdir:/"}) == "1";
      },
      std::chrono::seconds(20)));

  SiteStack uncached(noCache);
  EXPECT_EQ(uncached.Get("/en/").body, cold);
  EXPECT_EQ(uncached.Log().find("cache "), std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::e2e
