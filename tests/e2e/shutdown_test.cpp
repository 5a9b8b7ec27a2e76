// The binary's stop on SIGTERM and SIGINT: requests in flight finish whole while new connections
// are refused, idle connections do not hold the exit up, a second signal ends the process at
// once, and SHUTDOWN_GRACE bounds the wait. The slow requests are content pages of a site
// without a cache, read from an Apache store that is frozen meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a connection to 127.0.0.1:port is refused.
bool Refused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A content site without a cache and without answers kept in memory, so that every page is read
// from the store.
SiteOptions Uncached(std::map<std::string, std::string> env = {}) {
  SiteOptions options;
  options.valkey = false;
  options.env = std::move(env);
  options.env["SITE_MODE"] = "content";
  options.env["ANSWER_MEMORY"] = "0";
  return options;
}

// The home pages and every sample page in both languages.
std::vector<std::string> PageTargets() {
  std::vector<std::string> targets = {"/en/", "/de/"};
  for (const std::string& page : SamplePages()) {
    targets.push_back("/en/" + page);
    targets.push_back("/de/" + page);
  }
  return targets;
}

// The requests whose log line shows that they took at least `least` seconds.
int RequestsThatWaited(const SiteStack& site, double least) {
  static const std::regex line(R"(request method=GET path=(\S*) duration=([0-9.]+)s$)");
  int count = 0;
  for (const std::string& l : site.LogLines()) {
    std::smatch m;
    if (std::regex_search(l, m, line) && std::stod(m[2]) >= least) ++count;
  }
  return count;
}

// Connections that have sent a page request each, while the store is frozen.
std::vector<std::unique_ptr<ts::HttpConnection>> SendHeld(const SiteStack& site,
                                                          const std::vector<std::string>& targets,
                                                          size_t n) {
  std::vector<std::unique_ptr<ts::HttpConnection>> held;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<ts::HttpConnection>(site.port()));
    EXPECT_TRUE(held.back()->Send(GetRequest(targets[i % targets.size()])));
  }
  // Nothing outside tells when the binary has read them: give it ample time.
  std::this_thread::sleep_for(500ms);
  return held;
}

TEST(Shutdown, SignalLetsRequestsInFlightFinishWhole) {
  SiteStack site(Uncached());
  const std::vector<std::string> targets = PageTargets();
  std::map<std::string, std::string> before;
  for (const std::string& target : targets) {
    ts::HttpResponse r = site.Get(target);
    ASSERT_EQ(r.status, 200) << target << site.Log();
    before[target] = r.body;
  }
  const int beforeWaited = RequestsThatWaited(site, 1.0);

  constexpr size_t kHeld = 50;
  site.webdav().Freeze();
  const auto frozen = Clock::now();
  auto held = SendHeld(site, targets, kHeld);
  const auto signalled = Clock::now();
  kill(site.process().pid(), SIGTERM);
  EXPECT_TRUE(ts::Eventually([&] { return Refused(site.port()); }, 3s));
  EXPECT_EQ(site.process().Wait(0ms), -1) << "ended with requests in flight";
  // The store answers two seconds after it stopped.
  std::this_thread::sleep_until(frozen + 2s);
  site.webdav().Thaw();

  for (size_t i = 0; i < kHeld; ++i) {
    const std::string& target = targets[i % targets.size()];
    SCOPED_TRACE(target);
    ts::HttpResponse r = held[i]->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(r.body == before[target]) << r.body.size() << " bytes";
  }
  // Within the default grace of ten seconds.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(signalled + 10s - Clock::now());
  EXPECT_EQ(site.process().Wait(std::max(left, 0ms)), 0) << site.Log();
  EXPECT_NE(site.Log().find("INFO Server stopped"), std::string::npos) << site.Log();
  // They waited for the store, so they were in flight when the signal came.
  EXPECT_EQ(RequestsThatWaited(site, 1.0) - beforeWaited, static_cast<int>(kHeld)) << site.Log();
}

// With the cache and the store in use, each I/O thread keeps a connection to both, which must
// not hold the exit up either.
TEST(Shutdown, IdleConnectionsDoNotHoldTheExit) {
  SiteOptions options;
  options.env["SITE_MODE"] = "content";
  SiteStack site(options);
  const std::vector<std::string> targets = PageTargets();
  // Twice as many as there are I/O threads, so that every one of them serves some.
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<ts::HttpConnection>> idle;
  for (unsigned i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<ts::HttpConnection>(site.port()));
    ASSERT_TRUE(idle.back()->Send(GetRequest(targets[i % targets.size()])));
    ASSERT_EQ(idle.back()->Read().status, 200) << site.Log();
  }
  const auto start = Clock::now();
  kill(site.process().pid(), SIGTERM);
  // A generous bound: the exit comes at once, far before the grace of ten seconds.
  EXPECT_EQ(site.process().Wait(3s), 0) << site.Log();
  EXPECT_LT(Clock::now() - start, 3s);
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(1s));
  EXPECT_NE(site.Log().find("INFO Server stopped"), std::string::npos) << site.Log();
}

TEST(Shutdown, SecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int first;
    int second;
    int status;
  };
  for (const Case& c : {Case{SIGTERM, SIGTERM, 143}, Case{SIGINT, SIGINT, 130}}) {
    SCOPED_TRACE(c.status);
    SiteStack site(Uncached());
    site.webdav().Freeze();
    auto held = SendHeld(site, PageTargets(), 1);
    kill(site.process().pid(), c.first);
    // The request holds the first stop up.
    EXPECT_EQ(site.process().Wait(500ms), -1) << site.Log();
    kill(site.process().pid(), c.second);
    EXPECT_EQ(site.process().Wait(3s), c.status) << site.Log();
  }
}

TEST(Shutdown, GraceEndsTheWaitForAHeldRequest) {
  SiteStack site(Uncached({{"SHUTDOWN_GRACE", "1s"}}));
  site.webdav().Freeze();
  auto held = SendHeld(site, PageTargets(), 1);
  const auto start = Clock::now();
  kill(site.process().pid(), SIGTERM);
  // Well before the store's deadline of ten seconds, which the request would otherwise wait.
  EXPECT_EQ(site.process().Wait(6s), 0) << site.Log();
  EXPECT_GE(Clock::now() - start, 900ms) << "ended before the grace";
  EXPECT_NE(held.front()->Read(false, 2s).status, 200);
  EXPECT_NE(site.Log().find("INFO Server stopped"), std::string::npos) << site.Log();
}

}  // namespace
}  // namespace morgenfeld::e2e
