/*
 * Drives two middleware layers directly, with a lambda as the inner handler and a recording writer
 * in place of a connection. The cache tests look at the headers both from inside that handler and
 * after the call, so the moment they are set is checked as well as their values. The logging tests
 * route the log sink into a vector and check when a line appears, what it says, and that a
 * throwing handler leaves none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/server/server.h"
#include "tests/support/recording_writer.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace mlog = morgenfeld::platform::log;
namespace server = morgenfeld::server;
using namespace std::chrono_literals;
using morgenfeld::testing::RecordingWriter;

// The durations pin the rounding to whole seconds: 400ms gives 0, 1500ms gives 2, and 2500ms also
// gives 2, so a half goes to the even neighbour.
TEST(CacheMiddleware, SetsHeadersBeforeNext) {
  struct Case {
    std::chrono::nanoseconds maxAge;
    const char* want;
  } cases[] = {
      {24h, "public, max-age=86400"}, {45s, "public, max-age=45"},   {0s, "public, max-age=0"},
      {1500ms, "public, max-age=2"},  {2500ms, "public, max-age=2"}, {400ms, "public, max-age=0"},
  };
  for (const Case& c : cases) {
    std::string cacheControl, vary;
    http::Handler next = [&](http::ResponseWriter& w, const http::Request&) {
      cacheControl = w.header().Get("Cache-Control");
      vary = w.header().Get("Vary");
      http::Error(w, "404 page not found", 404);
    };
    RecordingWriter w;
    // Values already present must be replaced, not joined: the checks below expect a single value
    // under each name, although Vary starts with two.
    w.header().Add("Cache-Control", "no-store");
    w.header().Add("Vary", "Cookie");
    w.header().Add("Vary", "Origin");
    server::cacheMiddleware(c.maxAge)(next)(w, http::Request{});
    EXPECT_EQ(cacheControl, c.want);
    EXPECT_EQ(vary, "HX-Request,Accept-Language,Accept-Encoding");
    EXPECT_EQ(w.header().Values("Cache-Control"), std::vector<std::string>{c.want});
    EXPECT_EQ(w.header().Values("Vary"),
              std::vector<std::string>{"HX-Request,Accept-Language,Accept-Encoding"});
  }
}

class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  // The sink captures this, so TearDown has to replace it before the fixture and its vector are
  // destroyed.
  void SetUp() override {
    mlog::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { mlog::SetSink({}); }
  std::vector<std::string> lines;
  server::Server srv;
};

TEST_F(LoggingMiddlewareTest, LogsThePathAfterNextReturned) {
  // Starts at a value the check cannot accept, so a handler that never ran fails the test too.
  size_t linesDuringNext = 99;
  http::Handler next = [&](http::ResponseWriter& w, const http::Request& r) {
    // The request is const, but its URL is reached through a pointer and stays writable. The line
    // must show this later path, not /de/foo.
    r.url->path = "/foo";
    (void)w.Write("ok");
    linesDuringNext = lines.size();
  };
  http::Request r;
  r.method = "POST";
  r.url->path = "/de/foo";
  RecordingWriter w;
  srv.loggingMiddleware(next)(w, r);
  EXPECT_EQ(linesDuringNext, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\S+ \S+ INFO request method=POST path=/foo duration=\S+s\n)")))
      << lines[0];
  EXPECT_EQ(w.body(), "ok");
}

TEST_F(LoggingMiddlewareTest, NoLineWhenTheHandlerThrows) {
  http::Handler next = [](http::ResponseWriter&, const http::Request&) {
    throw std::runtime_error("boom");
  };
  RecordingWriter w;
  EXPECT_THROW(srv.loggingMiddleware(next)(w, http::Request{}), std::runtime_error);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
