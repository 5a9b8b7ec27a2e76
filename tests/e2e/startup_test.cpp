/*
 * Runs the server as a process of its own with good and bad settings and judges it by its log, its
 * exit code and a plain request. A test first waits for readiness or for the exit, and only then
 * hands the log to StartupLines, since that function reads what has been logged so far. A good
 * start yields eight lines, seven files and the start line; a failed listen adds a ninth.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/binary.h"
#include "tests/support/http_client.h"

namespace {

namespace ts = morgenfeld::testsupport;
using morgenfeld::e2e::Binary;
using namespace std::chrono_literals;

// The start-up lines (registering files, start, failure) without their time stamps.
std::vector<std::string> StartupLines(const Binary& b) {
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ((INFO (registering file|Server started)|ERROR Server failed to start) .*))");
  std::vector<std::string> out;
  std::smatch m;
  for (const std::string& l : b.LogLines()) {
    // The pattern has to match the whole line, so other log lines drop out, and group 1 is
    // everything behind the time stamp.
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

TEST(Startup, RegistersEveryFileInOrderThenStarts) {
  Binary b;
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  std::vector<std::string> want = {
      "INFO registering file path=/css/input.css",
      "INFO registering file path=/css/output.css",
      "INFO registering file path=/favicon.png",
      "INFO registering file path=/fonts/Outfit-Latin-Variable.woff2",
      "INFO registering file path=/fonts/Outfit-LatinExt-Variable.woff2",
      "INFO registering file path=/js/htmx.min.js",
      "INFO registering file path=/robots.txt",
      "INFO Server started addr=:" + std::to_string(b.port()),
  };
  EXPECT_EQ(StartupLines(b), want);
}

TEST(Startup, PortWithSignAndLeadingZeroIsUsed) {
  int port = ts::FreePort();
  // For port 8080 the setting is "+08080", which must be read as decimal 8080 and not as octal.
  Binary b("+0" + std::to_string(port), port);
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  EXPECT_EQ(ts::Request(port, "GET", "/robots.txt").status, 200);
  // The line break ends the address, so that port 8080 is not found in a longer number such as
  // 80801.
  EXPECT_TRUE(b.WaitForLog(" INFO Server started addr=:" + std::to_string(port) + "\n"));
}

// The values lie just below and just above the range 0 to 65535, and past 64 bits, where the
// number is held at 2^63-1 = 9223372036854775807.
TEST(Startup, UnusablePortsFailAfterTheStartLine) {
  struct Case {
    const char* setting;
    const char* addr;
  } cases[] = {
      {"-1", ":-1"},
      {"65536", ":65536"},
      {"99999999999999999999", ":9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Binary b(c.setting, 0);
    // The exit comes first, so that the failure line is already in the log when it is read.
    EXPECT_EQ(b.process().Wait(20s), 1) << b.Log();
    std::vector<std::string> lines = StartupLines(b);
    // Stops here on a short log, because indexes 7 and 8 are read next.
    ASSERT_EQ(lines.size(), 9u) << b.Log();
    EXPECT_EQ(lines[7], std::string("INFO Server started addr=") + c.addr);
    EXPECT_TRUE(std::regex_match(lines[8], std::regex("ERROR Server failed to start error=.+")))
        << lines[8];
  }
}

// The level applies once the server has started: its start-up lines stay, and a request's Info
// line is written at "info" but not at "error".
TEST(Startup, LogLevelSetsTheMinimumAfterStart) {
  for (const std::string level : {"debug", "info", "warn", "error"}) {
    SCOPED_TRACE(level);
    int port = ts::FreePort();
    Binary b(std::to_string(port), port, {{"LOG_LEVEL", level}});
    ASSERT_TRUE(b.WaitReady()) << b.Log();
    EXPECT_EQ(StartupLines(b).size(), 8u) << b.Log();
    EXPECT_EQ(ts::Request(port, "GET", "/robots.txt").status, 200);
    const bool infoWritten = level == "debug" || level == "info";
    // At "warn" and "error" the line must stay away, so there the 2 s limit is what ends the wait.
    EXPECT_EQ(b.WaitForLog("INFO request method=GET path=/robots.txt", 2s), infoWritten) << b.Log();
  }
  // An unknown level ends the process with code 1. The text searched for stops before the rejected
  // value.
  Binary refused("0", 0, {{"LOG_LEVEL", "verbose"}});
  EXPECT_EQ(refused.process().Wait(20s), 1);
  EXPECT_NE(
      refused.Log().find("ERROR invalid settings err=\"LOG_LEVEL must be debug, info, warn or "
                         "error, not "),
      std::string::npos)
      << refused.Log();
}

TEST(Startup, SecondProcessOnTheSamePortFails) {
  Binary first;
  ASSERT_TRUE(first.WaitReady()) << first.Log();
  Binary second(std::to_string(first.port()), 0);
  EXPECT_EQ(second.process().Wait(20s), 1) << second.Log();
  std::vector<std::string> lines = StartupLines(second);
  ASSERT_EQ(lines.size(), 9u) << second.Log();
  EXPECT_EQ(lines[7], "INFO Server started addr=:" + std::to_string(first.port()));
  // Finding the text at position 0 is a prefix test, which leaves the system's own error text
  // open.
  EXPECT_EQ(lines[8].rfind("ERROR Server failed to start error=", 0), 0u) << lines[8];
  EXPECT_EQ(ts::Request(first.port(), "GET", "/robots.txt").status, 200);
}

}  // namespace
