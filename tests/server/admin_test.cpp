// The admin listener in process, over a site record made for the test: its routes, the token
// rule, and what readiness reads.
#include "internal/server/admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/model.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/valkey/valkey.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

namespace errors = morgenfeld::platform::errors;
namespace filesystem = morgenfeld::filesystem;
namespace http = morgenfeld::platform::http;
namespace server = morgenfeld::server;
namespace ts = morgenfeld::testsupport;
namespace valkey = morgenfeld::platform::valkey;
using namespace std::chrono_literals;
using Op = server::StoreStats::Op;

// A Valkey that fails every command.
class downValkey final : public filesystem::valkeyClient {
 public:
  // Ignores the command and fails at once without a socket, so one command makes one cache error.
  // CacheThatFails counts these errors and looks for this text in the answers.
  valkey::Reply Do(std::span<const std::string_view>) const override {
    return valkey::Reply::FromError(errors::New("dial tcp 127.0.0.1:1: connect: refused"));
  }
};

// A store that is never read: the admin looks at the counts beside it.
class unusedStore final : public filesystem::FS {
 public:
  filesystem::Result<std::string> Read(const std::string&) const override { return {}; }
  filesystem::Result<std::vector<filesystem::InfoPtr>> ReadDir(const std::string&) const override {
    return {};
  }
  std::pair<filesystem::InfoPtr, filesystem::Error> Stat(const std::string&) const override {
    return {};
  }
};

// The admin server for a site record, listening on a free loopback port until the end.
class AdminFixture {
 public:
  // An empty `token` leaves the routes open to requests without an Authorization header. `cached`
  // puts a cache over the failing Valkey; otherwise the site has no cache and the admin reports it
  // as "uncached".
  explicit AdminFixture(std::string token = "", bool cached = false)
      : port_(ts::FreePort()),
        site_{http::Server(":0", [](http::ResponseWriter&, const http::Request&) {}),
              server::Store{}, std::make_shared<server::RequestMetrics>(), nullptr, nullptr},
        stats_(std::make_shared<server::StoreStats>()) {
    site_.store.fs = std::make_shared<unusedStore>();
    // The fixture keeps its own pointer to the same counts, so a test can record outcomes
    // directly, as if the store had been called.
    site_.store.stats = stats_;
    if (cached) {
      site_.store.cache = filesystem::NewCachedClient(
          site_.store.fs, std::shared_ptr<const filesystem::valkeyClient>(new downValkey), 1h);
    }
    server::Settings settings;
    settings.adminAddr = "127.0.0.1:" + std::to_string(port_);
    settings.adminToken = std::move(token);
    // The server is given the flag itself and not its value: tests set `stopping_` later and
    // expect the answers to change.
    admin_ = *server::NewAdminServer(settings, site_, stopping_);
    // Ends with the close at the end of the test; the port being open is what counts.
    thread_ = std::thread([this] { (void)admin_->ListenAndServe(); });
    // The listener starts on its own thread, so without this wait the first request of a test
    // could meet a closed port.
    EXPECT_TRUE(ts::WaitForPort(port_, 10s));
  }
  ~AdminFixture() {
    // Close comes first because it makes ListenAndServe return; a join before it would wait
    // forever, and destroying a thread that was not joined ends the process.
    admin_->Close();
    thread_.join();
  }

  ts::HttpResponse Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {}) const {
    return ts::Request(port_, method, target, headers);
  }
  server::StoreStats& stats() { return *stats_; }
  std::atomic<bool>& stopping() { return stopping_; }

 private:
  int port_;
  // Members end in reverse order of declaration, so the site, the counts and the flag outlive
  // `admin_`, which was built from them.
  server::Site site_;
  std::shared_ptr<server::StoreStats> stats_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<http::Server> admin_;
  std::thread thread_;
};

TEST(AdminServer, NoneWithoutAnAddress) {
  server::Site site{http::Server(":0", [](http::ResponseWriter&, const http::Request&) {}),
                    server::Store{}, nullptr, nullptr, nullptr};
  std::atomic<bool> stopping{false};
  // Default settings hold no address. That is a successful result with a null server inside, not
  // an error.
  EXPECT_EQ(*server::NewAdminServer(server::Settings{}, site, stopping), nullptr);
}

// Runs without a token and without a cache. The cache actions then answer 409, a known path with
// the wrong method 405, and other paths 404, among them "/de/", which is not an admin route.
TEST(AdminServer, RouteTable) {
  AdminFixture admin;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // a part of it
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/metrics", 200, "# TYPE morgenfeld_http_requests_total counter\n"},
      {"POST", "/cache/refresh", 409, "uncached"},
      {"POST", "/cache/flush", 409, "uncached"},
      {"GET", "/cache/flush", 405, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/", 404, ""},
      {"GET", "/de/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const ts::HttpResponse r = admin.Request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty `body` matches any answer, as find("") returns 0, so those rows test the status and
    // the header alone.
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // A 405 names the methods the path does take: HEAD goes along with GET, while the cache actions
  // take POST alone.
  EXPECT_EQ(admin.Request("POST", "/healthz").Header("Allow"), "GET, HEAD");
  EXPECT_EQ(admin.Request("GET", "/cache/refresh").Header("Allow"), "POST");
  EXPECT_EQ(admin.Request("GET", "/metrics").Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  // The flag is read for each request, so the same running server turns from 200 to 503.
  admin.stopping() = true;
  const ts::HttpResponse stopping = admin.Request("GET", "/healthz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "stopping\n");
}

// Walks one server through the outcomes: not checked 503, connected 200, failed read 503, missing
// file 200, stopping 503. The latest recorded outcome decides, not a sum of them.
TEST(AdminServer, ReadinessFollowsTheStoresLastCheck) {
  AdminFixture admin;
  // A store that has not been checked is not ready, and "checked" is null rather than a made-up
  // time.
  const ts::HttpResponse unchecked = admin.Request("GET", "/readyz");
  EXPECT_EQ(unchecked.status, 503);
  EXPECT_EQ(unchecked.Header("Content-Type"), "application/json");
  EXPECT_NE(unchecked.body.find("\"checked\":null"), std::string::npos) << unchecked.body;
  EXPECT_NE(unchecked.body.find("\"cache\":{\"state\":\"uncached\"}"), std::string::npos);

  // An empty error means that the connection check passed. It makes the store ready without adding
  // to the read and stat counts, which are each 1 further down.
  admin.stats().Connected({});
  EXPECT_EQ(admin.Request("GET", "/readyz").status, 200);
  admin.stats().Record(Op::Read, errors::Make<filesystem::StoreError>(
                                     "GET", "/x", errors::New("curl: Couldn't connect")));
  const ts::HttpResponse failed = admin.Request("GET", "/readyz");
  EXPECT_EQ(failed.status, 503);
  // The message is put together from the method, the path and the cause, and goes into the JSON as
  // a string.
  EXPECT_NE(failed.body.find("\"ok\":false,\"error\":\"GET /x: curl: Couldn't connect\""),
            std::string::npos)
      << failed.body;
  // A file that is not there is an answer of a working store.
  admin.stats().Record(Op::Stat,
                       errors::Make<filesystem::StoreError>(
                           "PROPFIND", "/y", errors::Make<filesystem::StatusCodeError>(404)));
  const ts::HttpResponse ready = admin.Request("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_NE(ready.body.find("\"ready\":true"), std::string::npos) << ready.body;
  // The error is cleared by the later answer, and "checked" is now a time, of which the test fixes
  // just the leading "20".
  EXPECT_NE(ready.body.find("\"ok\":true,\"error\":\"\",\"checked\":\"20"), std::string::npos)
      << ready.body;

  // The 404 of the stat counts as a call and as not found but not as a failure, while the failed
  // read counts as a call and a failure.
  const std::string page = admin.Request("GET", "/metrics").body;
  for (const char* line : {"morgenfeld_store_calls_total{op=\"read\"} 1\n",
                           "morgenfeld_store_calls_total{op=\"stat\"} 1\n",
                           "morgenfeld_store_failures_total{op=\"read\"} 1\n",
                           "morgenfeld_store_failures_total{op=\"stat\"} 0\n",
                           "morgenfeld_store_not_found_total{op=\"stat\"} 1\n",
                           "morgenfeld_http_open_connections 0\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
  // Stopping overrides a store whose last check was good.
  admin.stopping() = true;
  EXPECT_EQ(admin.Request("GET", "/readyz").status, 503);
}

// Readiness speaks of the store's reachability: a refusal of the name a visitor chose is an
// answer, wrong credentials are a failure, and a name refused before anything was sent is no call.
TEST(AdminServer, ReadinessTakesRefusalsOfANameForAnswers) {
  AdminFixture admin;
  // `missing` is what lets a refusal pass as an answer about the name: 403 is recorded with it and
  // keeps the site ready, 401 without it does not.
  auto status = [](int code, bool missing) {
    return errors::Make<filesystem::StoreError>(
        "PROPFIND", "/p/", errors::Make<filesystem::StatusCodeError>(code, missing));
  };
  admin.stats().Record(Op::ReadDir, status(401, false));
  EXPECT_EQ(admin.Request("GET", "/readyz").status, 503);
  admin.stats().Record(Op::ReadDir, status(403, true));
  EXPECT_EQ(admin.Request("GET", "/readyz").status, 200);
  admin.stats().Record(Op::ReadDir, status(503, false));
  // Taken after the 503, so that the name refused next can be shown to leave the last check as it
  // was, and with it the failed readiness.
  const auto before = admin.stats().LastCheck();
  admin.stats().Record(
      Op::ReadDir, errors::Make<filesystem::StoreError>(
                       "PROPFIND", "/p/", errors::Make<filesystem::InvalidNameError>("too long")));
  EXPECT_EQ(admin.stats().LastCheck().when, before.when);
  EXPECT_EQ(admin.Request("GET", "/readyz").status, 503);
  // The 401, 403 and 503 make three calls. The 401 and the 503 are the two failures, the 403 is
  // the one not found, and the invalid name adds to none of these.
  EXPECT_EQ(admin.stats().Calls(Op::ReadDir), 3u);
  EXPECT_EQ(admin.stats().Failures(Op::ReadDir), 2u);
  EXPECT_EQ(admin.stats().NotFound(Op::ReadDir), 1u);
}

TEST(AdminServer, CacheThatFails) {
  AdminFixture admin("", true);
  // Makes the store good, so that what follows depends on the cache alone.
  admin.stats().Connected({});
  const ts::HttpResponse ready = admin.Request("GET", "/readyz");
  // An unreachable cache is reported but does not take readiness away.
  EXPECT_EQ(ready.status, 200);
  EXPECT_NE(ready.body.find("\"cache\":{\"state\":\"unreachable\",\"error\":\"dial tcp"),
            std::string::npos)
      << ready.body;
  const ts::HttpResponse flush = admin.Request("POST", "/cache/flush");
  // Flushing runs within the request, so its failure can be answered with 500 and the cause.
  EXPECT_EQ(flush.status, 500);
  EXPECT_NE(flush.body.find("dial tcp 127.0.0.1:1: connect: refused"), std::string::npos);
  // The PING of readiness and the flush's first SCAN.
  const std::string page = admin.Request("GET", "/metrics").body;
  EXPECT_NE(page.find("morgenfeld_cache_errors_total 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("morgenfeld_cache_hits_total 0\n"), std::string::npos);
  EXPECT_NE(page.find("morgenfeld_cache_refresh_passes_total{pass=\"read\"} 0\n"),
            std::string::npos);
  // Each pass ends at its failed SCAN, and counts.
  const ts::HttpResponse refresh = admin.Request("POST", "/cache/refresh");
  // The refresh is only started here and goes on after the answer, so its failures do not show in
  // this status. The counts have to be polled for.
  EXPECT_EQ(refresh.status, 202);
  EXPECT_EQ(refresh.body, "refresh started\n");
  EXPECT_TRUE(ts::Eventually(
      [&] {
        const std::string now = admin.Request("GET", "/metrics").body;
        // The 2 errors from before and one failed SCAN for each of the passes readdir, read and
        // stat make 5. The match is exact, so reading /metrics must not itself cause cache errors,
        // or polling would run past 5.
        return now.find("morgenfeld_cache_errors_total 5\n") != std::string::npos &&
               now.find("morgenfeld_cache_refresh_passes_total{pass=\"readdir\"} 1\n") !=
                   std::string::npos &&
               now.find("morgenfeld_cache_refresh_passes_total{pass=\"read\"} 1\n") !=
                   std::string::npos &&
               now.find("morgenfeld_cache_refresh_passes_total{pass=\"stat\"} 1\n") !=
                   std::string::npos;
      },
      10s));
}

TEST(AdminServer, TokenRule) {
  const std::string token = "s3cr3t-Admin-Token";
  AdminFixture admin(token);
  // The token must match as a whole: one character more or one less is refused, and so is another
  // scheme or none. Two Authorization headers are refused even when both are right. The scheme
  // name is matched without regard to case, as "bearer" shows.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer wrong"}, 401},
      {{"Authorization: Bearer " + token + "x"}, 401},
      {{"Authorization: Bearer " + token.substr(1)}, 401},
      {{"Authorization: Basic " + token}, 401},
      {{"Authorization: " + token}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: Bearer " + token, "Authorization: Bearer " + token}, 401},
      {{"Authorization: Bearer " + token}, 200},
      {{"Authorization: bearer " + token}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers.front());
    const ts::HttpResponse r = admin.Request("GET", "/healthz", c.headers);
    EXPECT_EQ(r.status, c.status);
    // All refusals look the same, so the answer does not tell whether the header was missing,
    // malformed or wrong.
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
  // Without the token nothing tells which paths exist.
  EXPECT_EQ(admin.Request("GET", "/nowhere").status, 401);
  // The token is checked before the path and the method. Otherwise this would be 405 and the line
  // above 404, as the last line shows for a request with the token.
  EXPECT_EQ(admin.Request("DELETE", "/metrics").status, 401);
  EXPECT_EQ(admin.Request("GET", "/nowhere", {"Authorization: Bearer " + token}).status, 404);
}

}  // namespace
