// The admin listener of the whole binary against real Redis and Apache: its routes on their own
// port and none of them on the public one, the token rule, metrics that move with the requests
// they count, the cache operations, and readiness that follows the store.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/binary.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

using Samples = std::map<std::string, double>;

// Reads a page of the text format into its samples by series ("name{labels}"), checking the
// lines as it goes: every sample belongs to the family the HELP and TYPE lines before it name
// (a histogram's with the suffixes _bucket, _sum and _count), and no series comes twice.
Samples Parse(const std::string& page) {
  // The three patterns are static because the refresh test scrapes in a polling loop, and building
  // a regex each time is costly. They are used with regex_match, which must cover the whole line,
  // so they need no anchors.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // Group 1 is the name, group 2 the whole label block with its braces (empty when there is none)
  // and group 3 the value as a run of non-blanks, whose reading is left to std::stod.
  static const std::regex sample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? (\S+))re");
  Samples samples;
  // A HELP line only sets `helped`; the family changes at the TYPE line, which must repeat that
  // name. Both start empty, so a TYPE or a sample that comes first on the page is rejected.
  std::string family, familyType, helped;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != helped) throw std::runtime_error("TYPE without its HELP: " + line);
      family = m[1];
      familyType = m[2];
    } else if (std::regex_match(line, m, sample)) {
      const std::string name = m[1];
      // For a histogram the plain family name stops being allowed: under a histogram family `x`,
      // `x_sum` passes and `x` itself throws.
      bool belongs = name == family;
      if (familyType == "histogram") {
        belongs =
            name == family + "_bucket" || name == family + "_sum" || name == family + "_count";
      }
      if (!belongs) throw std::runtime_error("sample outside its family: " + line);
      // The key is the name followed by the label text exactly as written, so lookups must give
      // the labels in the page's order. emplace leaves an existing key alone and returns false,
      // which is how a repeated series shows.
      if (!samples.emplace(name + m[2].str(), std::stod(m[3])).second) {
        throw std::runtime_error("series twice: " + line);
      }
    } else {
      // An empty line ends up here too, as does any comment line that is neither HELP nor TYPE.
      throw std::runtime_error("not a line of the text format: " + line);
    }
  }
  return samples;
}

double Value(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

// Kind comes before code because Parse keeps the labels as text: ("static", 304) gives
// morgenfeld_http_requests_total{kind="static",code="304"}, and the other order would find nothing
// and read as 0.
std::string Requests(const std::string& kind, int code) {
  return "morgenfeld_http_requests_total{kind=\"" + kind + "\",code=\"" + std::to_string(code) +
         "\"}";
}

// A site with its admin listener on a free loopback port.
class Admin {
 public:
  // Throws instead of asserting, since gtest's fatal assertions return from the function and
  // cannot be used in a constructor. The site's log goes into the message because the object, and
  // with it site(), is gone after the throw.
  explicit Admin(SiteOptions options = {}) : port_(ts::FreePort()), site_(withAdmin(options)) {
    if (!ts::WaitForPort(port_, 10s))
      throw std::runtime_error("no admin listener:\n" + site_.Log());
  }

  SiteStack& site() { return site_; }
  int port() const { return port_; }
  ts::HttpResponse Request(const std::string& method, const std::string& target) const {
    return ts::Request(port_, method, target);
  }
  // The checks here are EXPECTs because a fatal assertion cannot leave a function that returns a
  // value. A malformed page still fails the calling test, through the exception Parse throws.
  Samples Metrics() const {
    const ts::HttpResponse r = Request("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Parse(r.body);
  }

 private:
  SiteOptions withAdmin(SiteOptions options) const {
    options.env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    return options;
  }

  // Must stay declared before site_: members are initialised in declaration order, and withAdmin
  // reads port_ while site_ is being built.
  int port_;
  SiteStack site_;
};

// The webdav: keys in the cache.
std::vector<std::string> CacheKeys(ts::RedisServer& redis) {
  std::vector<std::string> keys;
  std::istringstream in(redis.Cli({"--scan", "--pattern", "webdav:*"}));
  // Blank lines are skipped so that an empty cache gives an empty list and not one empty key.
  for (std::string key; std::getline(in, key);) {
    if (!key.empty()) keys.push_back(key);
  }
  return keys;
}

TEST(AdminListener, RoutesOnTheirOwnPort) {
  Admin admin;
  const ts::HttpResponse health = admin.Request("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  const ts::HttpResponse ready = admin.Request("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.Header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_search(
      ready.body,
      std::regex(R"(^\{"ready":true,"stopping":false,"store":\{"ok":true,"error":"",)"
                 R"("checked":"\d{4}-\d\d-\d\dT[0-9:.]+Z"\},"cache":\{"state":"ok"\}\}\n$)")))
      << ready.body;
  const Samples samples = admin.Metrics();
  // Looked up with count, as Value would return 0 both for a series at zero and for one that is
  // not there.
  for (const char* series : {"morgenfeld_http_open_connections", "process_start_time_seconds",
                             "morgenfeld_cache_hits_total", "morgenfeld_cache_errors_total",
                             "morgenfeld_store_calls_total{op=\"readdir\"}",
                             "morgenfeld_cache_refresh_passes_total{pass=\"stat\"}",
                             "morgenfeld_http_request_duration_seconds_count{kind=\"page\"}"}) {
    EXPECT_EQ(samples.count(series), 1u) << series;
  }
  const double started = Value(samples, "process_start_time_seconds");
  // Taken after the scrape, so the start time cannot lie ahead of it; the lower bound allows the
  // process two minutes of age.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now);
  EXPECT_EQ(admin.Request("GET", "/nowhere").status, 404);
  const ts::HttpResponse wrongMethod = admin.Request("DELETE", "/cache/flush");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("Allow"), "POST");
  // The admin's requests are no lines of the public site's request log.
  EXPECT_EQ(admin.site().Log().find("INFO request method=GET path=/healthz"), std::string::npos);
  EXPECT_EQ(admin.site().Log().find("INFO request method=GET path=/metrics"), std::string::npos);
}

// The public port answers the admin's paths as any path without a language: with the language
// redirect, whatever the method.
TEST(AdminListener, NothingOfItOnThePublicPort) {
  Admin admin;
  for (const char* method : {"GET", "POST", "HEAD"}) {
    for (const std::string path :
         {"/healthz", "/readyz", "/metrics", "/cache/flush", "/cache/refresh"}) {
      // The parentheses make " " + path a std::string first; without them two char pointers would
      // be added, which does not compile.
      SCOPED_TRACE(method + (" " + path));
      const ts::HttpResponse r = admin.site().Request(method, path, {"Accept-Language: en"});
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.Header("Location"), "/en" + path);
      EXPECT_EQ(r.body.find("# TYPE"), std::string::npos);
      EXPECT_EQ(r.body.find("\"ready\""), std::string::npos);
      EXPECT_NE(r.body, "ok\n");
    }
  }
  // Nor below a language.
  EXPECT_EQ(admin.site().Get("/en/healthz").status, 500);
  // Two segments below a language are answered 404, as /de/a/b is in the metrics test.
  EXPECT_EQ(admin.site().Get("/en/cache/flush").status, 404);
}

TEST(AdminListener, RequestMetricsMoveByExactlyWhatWasSent) {
  Admin admin;
  constexpr int kSent = 7;
  // All later checks are differences from this scrape, so whatever was counted while the site
  // started does not matter.
  const Samples before = admin.Metrics();
  // Each round sends one request for each of four kinds: static, home, redirect and other. Every
  // status is asserted, because an unexpected answer would be counted under another code.
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(admin.site().Get("/css/output.css").status, 200);
    ASSERT_EQ(admin.site().Get("/de/").status, 200);
    ASSERT_EQ(admin.site().Get("/").status, 302);
    ASSERT_EQ(admin.site().Get("/de/a/b").status, 404);
  }
  // `*` matches whatever the current version is, so no tag has to be fetched first, which would
  // add a request to the count. This one goes under code 304 but also into the static duration
  // histogram, which therefore grows by 7 + 1 = 8.
  ASSERT_EQ(admin.site().Get("/css/output.css", {"If-None-Match: *"}).status, 304);
  // Scrapes in between count nowhere.
  admin.Metrics();
  const Samples after = admin.Metrics();
  // The buckets of a histogram are cumulative, so the one for +Inf holds every observation and
  // must grow by the full 7. The page row expects 0: none of these requests may be counted as a
  // page.
  struct Row {
    std::string series;
    double sent;
  } rows[] = {
      {Requests("static", 200), kSent},
      {Requests("static", 304), 1},
      {Requests("home", 200), kSent},
      {Requests("redirect", 302), kSent},
      {Requests("other", 404), kSent},
      {Requests("page", 200), 0},
      {"morgenfeld_http_request_duration_seconds_count{kind=\"static\"}", kSent + 1},
      {"morgenfeld_http_request_duration_seconds_bucket{kind=\"home\",le=\"+Inf\"}", kSent},
  };
  for (const Row& row : rows) {
    // Comparing doubles for equality is fine here, as small whole numbers are held exactly.
    EXPECT_EQ(Value(after, row.series) - Value(before, row.series), row.sent) << row.series;
  }
  // How long the requests took is not known, only that the sum must have grown.
  EXPECT_GT(Value(after, "morgenfeld_http_request_duration_seconds_sum{kind=\"home\"}"),
            Value(before, "morgenfeld_http_request_duration_seconds_sum{kind=\"home\"}"));
  // Each request was logged as before.
  EXPECT_NE(admin.site().Log().find("INFO request method=GET path=/css/output.css duration="),
            std::string::npos);
}

TEST(AdminListener, CacheHitsFlushAndRefresh) {
  Admin admin;
  ts::RedisServer& redis = *admin.site().redis();
  // This first fetch fills the cache, so the three after the `warm` scrape can be served without
  // the store.
  ASSERT_EQ(admin.site().Get("/de/kueste").status, 200);
  const Samples warm = admin.Metrics();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admin.site().Get("/de/kueste").status, 200);
  const Samples hit = admin.Metrics();
  // At least 3 and not exactly 3, since one page may need more than one cache lookup. The misses
  // and store reads below must not move at all.
  EXPECT_GE(Value(hit, "morgenfeld_cache_hits_total") - Value(warm, "morgenfeld_cache_hits_total"),
            3);
  EXPECT_EQ(Value(hit, "morgenfeld_cache_misses_total"),
            Value(warm, "morgenfeld_cache_misses_total"));
  EXPECT_EQ(Value(hit, "morgenfeld_store_calls_total{op=\"read\"}"),
            Value(warm, "morgenfeld_store_calls_total{op=\"read\"}"));
  // Keeps the equality above from holding emptily: if the series were absent, both sides would
  // read 0 and match.
  EXPECT_GT(Value(warm, "morgenfeld_store_calls_total{op=\"read\"}"), 0);

  const Samples unrefreshed = admin.Metrics();
  const ts::HttpResponse refresh = admin.Request("POST", "/cache/refresh");
  EXPECT_EQ(refresh.status, 202);
  for (const char* pass : {"readdir", "read", "stat"}) {
    const std::string series =
        std::string("morgenfeld_cache_refresh_passes_total{pass=\"") + pass + "\"}";
    // The 202 only says that the refresh was accepted, so each pass is waited for by scraping
    // again until its counter stands exactly one higher.
    EXPECT_TRUE(ts::Eventually(
        [&] { return Value(admin.Metrics(), series) == Value(unrefreshed, series) + 1; }, 10s))
        << series;
  }

  // The flush must report exactly this many keys, so they are listed right before it and after the
  // refresh passes have been counted; a key written in between would break the match.
  const std::vector<std::string> keys = CacheKeys(redis);
  ASSERT_FALSE(keys.empty());
  const ts::HttpResponse flush = admin.Request("POST", "/cache/flush");
  EXPECT_EQ(flush.status, 200);
  EXPECT_EQ(flush.body, "deleted " + std::to_string(keys.size()) + " keys\n");
  EXPECT_TRUE(CacheKeys(redis).empty());
  // Nothing has asked the site for a page since the first flush, so there is nothing left to
  // delete.
  EXPECT_EQ(admin.Request("POST", "/cache/flush").body, "deleted 0 keys\n");
  // The site still serves, and fills the cache again.
  const Samples flushed = admin.Metrics();
  ASSERT_EQ(admin.site().Get("/de/kueste").status, 200);
  EXPECT_FALSE(CacheKeys(redis).empty());
  EXPECT_GT(Value(admin.Metrics(), "morgenfeld_cache_misses_total"),
            Value(flushed, "morgenfeld_cache_misses_total"));
}

TEST(AdminListener, ReadinessFollowsTheStore) {
  Admin admin;
  ASSERT_EQ(admin.Request("GET", "/readyz").status, 200);
  // The store goes down before any page is fetched; a page fetched earlier could have been
  // answered from the cache and hidden the outage.
  admin.site().webdav().Stop();
  // Nothing was read yet, so the home page needs the store.
  EXPECT_EQ(admin.site().Get("/de/").status, 500);
  const ts::HttpResponse down = admin.Request("GET", "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("\"ready\":false"), std::string::npos) << down.body;
  // Only the start of the error is compared, which names the failed operation; the rest of the
  // text is left open.
  EXPECT_NE(down.body.find("\"store\":{\"ok\":false,\"error\":\"PROPFIND"), std::string::npos)
      << down.body;
  EXPECT_EQ(down.body.find("site-test-pw"), std::string::npos);
  EXPECT_GE(Value(admin.Metrics(), "morgenfeld_store_failures_total{op=\"readdir\"}"), 1);
  // The site stays alive while it is not ready.
  EXPECT_EQ(admin.Request("GET", "/healthz").status, 200);

  admin.site().webdav().Start();
  // The page comes before the readiness check, as on the way down, so the store has answered a
  // real request by then.
  EXPECT_EQ(admin.site().Get("/de/").status, 200);
  const ts::HttpResponse up = admin.Request("GET", "/readyz");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_NE(up.body.find("\"store\":{\"ok\":true,\"error\":\"\""), std::string::npos) << up.body;
}

TEST(AdminListener, WithoutACache) {
  SiteOptions options;
  options.valkey = false;
  Admin admin(options);
  const ts::HttpResponse ready = admin.Request("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_NE(ready.body.find("\"cache\":{\"state\":\"uncached\"}"), std::string::npos) << ready.body;
  for (const char* path : {"/cache/refresh", "/cache/flush"}) {
    const ts::HttpResponse r = admin.Request("POST", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_NE(r.body.find("uncached"), std::string::npos) << r.body;
  }
  // Every read goes to the store.
  const Samples before = admin.Metrics();
  // The series must be missing altogether, not merely zero, so this too uses count.
  EXPECT_EQ(before.count("morgenfeld_cache_hits_total"), 0u);
  ASSERT_EQ(admin.site().Get("/de/").status, 200);
  EXPECT_GT(Value(admin.Metrics(), "morgenfeld_store_calls_total{op=\"readdir\"}"),
            Value(before, "morgenfeld_store_calls_total{op=\"readdir\"}"));
}

TEST(AdminListener, TokenRule) {
  const int open = ts::FreePort();
  // Listening beyond loopback without a token counts as invalid settings: the process has to end
  // by itself with 1, and its log has to name the missing variable.
  Binary refused("0", 0, {{"ADMIN_ADDR", "0.0.0.0:" + std::to_string(open)}});
  EXPECT_EQ(refused.process().Wait(20s), 1) << refused.Log();
  EXPECT_NE(refused.Log().find("ERROR invalid settings"), std::string::npos) << refused.Log();
  EXPECT_NE(refused.Log().find("ADMIN_TOKEN"), std::string::npos) << refused.Log();

  const std::string token = "Adm1n-T0ken-For-Tests";
  const int adminPort = ts::FreePort();
  const int port = ts::FreePort();
  Binary guarded(std::to_string(port), port,
                 {{"ADMIN_ADDR", "0.0.0.0:" + std::to_string(adminPort)}, {"ADMIN_TOKEN", token}});
  ASSERT_TRUE(ts::WaitForPort(adminPort, 20s)) << guarded.Log();
  // The third row is the right token with one character added, so a comparison that looks only at
  // the beginning would be caught.
  struct Row {
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {{}, 401},
      {{"Authorization: Bearer not-the-token"}, 401},
      {{"Authorization: Bearer " + token + "-"}, 401},
      {{"Authorization: Bearer " + token}, 200},
  };
  for (const Row& row : rows) {
    // /healthz is tried as well, to show that the token is asked for on the plain health check and
    // not only on the metrics.
    for (const char* path : {"/healthz", "/metrics"}) {
      SCOPED_TRACE((row.headers.empty() ? "no token" : row.headers[0]) + " " + path);
      const ts::HttpResponse r = ts::Request(adminPort, "GET", path, row.headers);
      EXPECT_EQ(r.status, row.status);
      if (row.status == 401) {
        EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
        // A refused request must not have its path repeated in the answer.
        EXPECT_EQ(r.body.find(path), std::string::npos);
      }
    }
  }
  // Checked last, after the token has been both configured and sent, so neither the startup lines
  // nor the request handling may have logged it.
  EXPECT_EQ(guarded.Log().find(token), std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::e2e
