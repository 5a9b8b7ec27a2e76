/*
 * Checks how the request path is carried in the context: the middleware records it, and Path reads
 * it back without its first slash. Since Path answers with an empty string both for "/" and when
 * nothing usable is recorded, the captured log lines are what tells the two apart.
 */
#include "internal/templer/templer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "tests/support/recording_writer.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace mlog = morgenfeld::platform::log;
namespace templer = morgenfeld::templer;
using morgenfeld::platform::context::Context;

class TemplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mlog::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Removes the sink that points into this fixture before the fixture goes away.
  void TearDown() override { mlog::SetSink({}); }
  std::vector<std::string> lines;
};

TEST_F(TemplerTest, PathDropsOneLeadingSlash) {
  struct Case {
    const char* recorded;
    const char* want;
  } cases[] = {
      {"/de/foo", "de/foo"}, {"/", ""}, {"/de/", "de/"}, {"//x", "/x"}, {"de", "de"}, {"", ""},
  };
  for (const Case& c : cases) {
    // Stored as std::string on purpose: a value of another type under the key is not accepted, as
    // the next test shows.
    Context ctx = Context::Background().WithValue(templer::pathKey, std::string(c.recorded));
    EXPECT_EQ(templer::Path(ctx), c.want) << c.recorded;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(TemplerTest, PathWithoutRecordedTextLogsAndIsEmpty) {
  // No value; a value of another type under the key; the same number under a key of another type.
  Context cases[] = {
      Context::Background(),
      Context::Background().WithValue(templer::pathKey, 42),
      Context::Background().WithValue(0, std::string("/de/foo")),
  };
  for (const Context& ctx : cases) {
    // Cleared for each context, so the count below belongs to a single call.
    lines.clear();
    EXPECT_EQ(templer::Path(ctx), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR could not extract request path from context\n"),
              std::string::npos)
        << lines[0];
  }
}

TEST_F(TemplerTest, MiddlewareKeepsThePathAsReceived) {
  std::string seen;
  http::Handler inner = [&](http::ResponseWriter&, const http::Request& r) {
    // An inner layer rewrites the shared URL record, as the language layer does.
    r.url->path = "/foo";
    // Read after the rewrite: a result of de/foo means the context holds its own copy, not a view
    // of the URL.
    seen = templer::Path(r.ctx);
  };
  http::Request r;
  r.method = "GET";
  r.url->path = "/de/foo";
  morgenfeld::testing::RecordingWriter w;
  templer::Middleware(inner)(w, r);
  EXPECT_EQ(seen, "de/foo");
  // The rewrite is visible to the caller, which proves that the URL really was shared and the test
  // above meaningful.
  EXPECT_EQ(r.url->path, "/foo");
}

}  // namespace
