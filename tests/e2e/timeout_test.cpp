#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/binary.h"
#include "tests/support/http_client.h"

namespace {

namespace ts = morgenfeld::testsupport;
using morgenfeld::e2e::Binary;
using namespace std::chrono_literals;

// A client that keeps sending its header a byte at a time is cut off by the read time-out,
// which counts the whole request rather than the pause between bytes; meanwhile others are
// served. Takes about as long as the read time-out.
TEST(Timeouts, TricklingClientIsCutOffWhileOthersAreServed) {
  Binary b;
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  ts::HttpConnection slow(b.port());
  ASSERT_TRUE(slow.Send("GET /robots.txt HTTP/1.1\r\nHost: t\r\nX-Slow: "));

  bool othersServed = false;
  bool cutOff = false;
  // Well below the 60 s idle time-out, so that only the read time-out can end it.
  auto giveUp = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!othersServed) othersServed = ts::Request(b.port(), "GET", "/robots.txt").status == 200;
    if (!slow.Send("a") || slow.ClosedWithin(500ms)) {
      cutOff = true;
      break;
    }
  }
  EXPECT_TRUE(othersServed);
  EXPECT_TRUE(cutOff);
}

}  // namespace

namespace {

// At its open-file limit the server keeps the connections it has, logs the failing accept once a
// second at most instead of on every retry, and takes new connections again once descriptors are
// free.
TEST(Limits, OpenFileLimitIsLoggedOnceASecondAndPassesOff) {
  Binary b(128);
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  std::vector<std::unique_ptr<ts::HttpConnection>> held;
  for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<ts::HttpConnection>(b.port()));
  ASSERT_TRUE(b.WaitForLog("ERROR http: Accept error err=\"Too many open files\"", 10s)) << b.Log();
  std::this_thread::sleep_for(3s);
  size_t logged = 0;
  for (const std::string& line : b.LogLines()) {
    if (line.find("http: Accept error") != std::string::npos) ++logged;
  }
  // Three seconds and a little: four lines at most, where a retry every few milliseconds would
  // log hundreds.
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, 5u) << b.Log();
  held.clear();
  EXPECT_TRUE(ts::Eventually(
      [&] { return ts::Request(b.port(), "GET", "/robots.txt").status == 200; }, 10s));
}

}  // namespace
