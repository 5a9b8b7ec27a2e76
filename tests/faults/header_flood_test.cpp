// The whole site while a thousand and more connections each send a long request header that never
// ends: the binary's resident memory stays bounded, a plain request on the public port and the
// admin listener's health check are answered meanwhile, and every connection of the flood is
// closed, by an answer or at the read time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/faults/open_files.h"
#include "tests/support/header_flood.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::faults {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room for the largest flood, the load and the cache and store connections of both processes.
constexpr long kOpenFiles = 4096;
// What the binary's resident memory may grow by during a flood: a wide margin over what it may
// hold of headers (64 MiB), where the flood of 1 MB headers would take a gigabyte unbounded.
constexpr long kAllowedGrowth = 300L << 20;
// The binary's read time-out, which cuts off the connections the budget let in, and a margin.
constexpr auto kCutOff = 10s + 10s;

struct Flood {
  std::string name;
  int connections;
  size_t bytes;
  // The status lines the flood's connections may end with ("none": cut off without an answer),
  // and the one at least one of them must get.
  std::set<std::string> answers;
  std::string expected;
};

TEST(HeaderFlood, LongUnfinishedHeadersLeaveMemoryBoundedAndVisitorsServed) {
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
  const std::string unavailable = "HTTP/1.1 503 Service Unavailable";
  const std::vector<Flood> floods = {
      // Past the header limit: each is refused once it has sent 64 KiB.
      {"1000 x 1,000,000 bytes", 1000, 1'000'000, {tooLarge}, tooLarge},
      // Within the limit, more than the budget takes together: the rest are refused at once.
      {"1500 x 60,000 bytes", 1500, 60'000, {unavailable, "none"}, unavailable},
  };
  // Set before anything starts, so that this process and the binary, which inherits it, can
  // both hold the flood's connections.
  ASSERT_GE(RaiseOpenFileLimit(kOpenFiles), kOpenFiles) << "cannot raise the open-file limit";
  const int adminPort = ts::FreePort();
  e2e::SiteOptions options;
  options.env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPort);
  e2e::SiteStack site(options);
  const pid_t binary = site.process().pid();
  ASSERT_EQ(site.Get("/de/").status, 200);
  const long start = ts::ResidentBytes(binary);
  ASSERT_GT(start, 0);

  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    long peak = start;
    ts::HeaderFlood flood(site.port(), f.connections, f.bytes);
    const auto giveUp = Clock::now() + 30s;
    while (!flood.WaitSettled(20ms) && Clock::now() < giveUp) {
      peak = std::max(peak, ts::ResidentBytes(binary));
    }
    EXPECT_TRUE(flood.WaitSettled(0ms)) << "the flood did not get its bytes out";
    // Asked while the connections the budget let in still hold their share.
    const auto asked = Clock::now();
    const ts::HttpResponse plain = site.Get("/robots.txt");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    const ts::HttpResponse health = ts::Request(adminPort, "GET", "/healthz");
    peak = std::max(peak, ts::ResidentBytes(binary));
    EXPECT_TRUE(flood.WaitAllClosed(kCutOff))
        << flood.closed() << " of " << f.connections << " closed";

    std::cout << f.name << ": resident memory " << start / 1024 << " KiB before, peak "
              << peak / 1024 << " KiB; a plain request answered " << plain.status << " in "
              << took.count() << " ms; answers:";
    for (const auto& [line, count] : flood.Answers()) std::cout << " " << line << " x" << count;
    std::cout << "\n";
    EXPECT_EQ(plain.status, 200);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_LT(peak - start, kAllowedGrowth);
    const auto answers = flood.Answers();
    EXPECT_TRUE(answers.contains(f.expected));
    for (const auto& [line, count] : answers) {
      EXPECT_TRUE(f.answers.contains(line)) << line << " x" << count;
    }
  }
  EXPECT_EQ(site.Get("/de/").status, 200);
}

}  // namespace
}  // namespace morgenfeld::faults
