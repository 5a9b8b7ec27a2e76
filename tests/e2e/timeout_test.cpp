#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/binary.h"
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
