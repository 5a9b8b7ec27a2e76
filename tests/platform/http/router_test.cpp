/*
 * Sends requests through a running server to a ServeMux and checks which pattern wins, which path
 * values it captures and what the router answers by itself. Register installs handlers that report
 * their own pattern, and Check replays a table of requests against them. Registration failures are
 * logged and kept in the router, so those tests read them through a log sink and Err.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"

namespace morgenfeld::platform::http {
namespace {

using testing::TestServer;

// Each route names its pattern in a header and writes its path values.
void Register(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    // The pattern is captured by value because the handler runs long after the loop variable, and
    // often the whole vector, is gone.
    mux.Handle(p, [p](ResponseWriter& w, const Request& r) {
      w.header().Set("X-Pattern", p);
      std::string values;
      for (const auto& [k, v] : r.pathValues) values += k + "=" + v + ";";
      (void)w.Write(values);
    });
  }
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string pattern;  // the route that answered, or the Location / Allow value
  std::string values = "";
};

void Check(int port, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = testsupport::Request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // The status decides which header the pattern column is compared with. A status outside these
    // four branches is checked by number alone.
    if (c.status == 200) {
      EXPECT_EQ(r.Header("X-Pattern"), c.pattern);
      // A HEAD response carries no body, so the path values cannot be seen there.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, c.values);
      }
    } else if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.pattern);
    } else if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), c.pattern);
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    } else if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The patterns overlap on purpose. GET /{$} takes the root alone, a trailing slash covers a whole
// subtree, and / catches what the others leave. A pattern without a method accepts any method.
const std::vector<std::string> kSite = {
    "GET /{$}",         "GET /{uid}",       "GET /images/{uid}",  "/",       "/static/",
    "POST /items/{id}", "GET /items/{id}",  "GET /items/special", "HEAD /h", "GET /h",
    "/tree/",           "GET /a/{x}/c/{y}",
};

// An escaped slash does not split a segment: /foo%2Fbar matches GET /{uid} and yields foo/bar.
// POST /tree is redirected because GET /{uid}, which fits that path, does not take POST. Paths
// with doubled slashes or dot segments are redirected to their clean form, with the trailing slash
// and the query kept.
const std::vector<Case> kSiteCases = {
    {"GET", "/", 200, "GET /{$}"},
    {"HEAD", "/", 200, "GET /{$}"},
    {"POST", "/", 200, "/"},
    {"GET", "/foo", 200, "GET /{uid}", "uid=foo;"},
    {"GET", "/foo/", 200, "/"},
    {"GET", "/images/abc", 200, "GET /images/{uid}", "uid=abc;"},
    {"GET", "/images", 200, "GET /{uid}", "uid=images;"},
    {"GET", "/a/b", 200, "/"},
    {"GET", "/a/b/c/d", 200, "GET /a/{x}/c/{y}", "x=b;y=d;"},
    {"GET", "/static/x/y", 200, "/static/"},
    {"GET", "/items/7", 200, "GET /items/{id}", "id=7;"},
    {"POST", "/items/7", 200, "POST /items/{id}", "id=7;"},
    {"GET", "/items/special", 200, "GET /items/special"},
    {"HEAD", "/h", 200, "HEAD /h"},
    {"GET", "/h", 200, "GET /h"},
    {"GET", "/foo%2Fbar", 200, "GET /{uid}", "uid=foo/bar;"},
    {"GET", "/%66oo", 200, "GET /{uid}", "uid=foo;"},
    {"POST", "/tree", 301, "/tree/"},
    {"POST", "/tree?x=1", 301, "/tree/?x=1"},
    {"GET", "//foo", 301, "/foo"},
    {"GET", "/a/../b?q=1&r", 301, "/b?q=1&r"},
    {"GET", "/a/./b/", 301, "/a/b/"},
    {"GET", "/x//", 301, "/x/"},
};

TEST(ServeMux, MostSpecificWinsInAnyOrder) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    auto patterns = kSite;
    if (reversed) std::reverse(patterns.begin(), patterns.end());
    // Declared before the server and therefore destroyed after it.
    ServeMux mux;
    Register(mux, patterns);
    TestServer server(mux.AsHandler());
    Check(server.port(), kSiteCases);
  }
}

TEST(ServeMux, NotFoundAndMethodNotAllowed) {
  ServeMux mux;
  Register(mux, {"GET /only", "POST /only", "GET /dir/"});
  TestServer server(mux.AsHandler());
  // A GET pattern also serves HEAD, so Allow lists both. PUT /dir gets 405 instead of a redirect,
  // since the subtree at /dir/ would not accept PUT either, while GET /dir is sent on to it.
  Check(server.port(), {
                           {"DELETE", "/only", 405, "GET, HEAD, POST"},
                           {"PUT", "/dir", 405, "GET, HEAD"},
                           {"GET", "/nothing", 404, ""},
                           {"GET", "/dir", 301, "/dir/"},
                           {"HEAD", "/only", 200, "GET /only"},
                       });
}

TEST(ServeMux, RedirectKeepsOuterHeaders) {
  ServeMux mux;
  Register(mux, {"/favicon.png"});
  auto outer = [&mux](ResponseWriter& w, const Request& r) {
    // Set before the router runs; the redirect has to add to the existing header, not start a new
    // one.
    w.header().Set("Vary", "HX-Request");
    mux.ServeHTTP(w, r);
  };
  TestServer server(outer);
  auto r = testsupport::Request(server.port(), "GET", "//favicon.png");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/favicon.png");
  EXPECT_EQ(r.Header("Vary"), "HX-Request");
  EXPECT_EQ(r.body, "<a href=\"/favicon.png\">Moved Permanently</a>.\n");
}

// The lines logged while `patterns` are registered on a fresh router, and the router's error.
std::pair<std::string, errors::Error> RegisterLogged(const std::vector<std::string>& patterns) {
  std::string lines;
  log::SetSink([&lines](std::string_view line) { lines += line; });
  ServeMux mux;
  Register(mux, patterns);
  // The sink holds a reference to the local string, so it must be removed before this function
  // returns, or a later log line would write to a dead object.
  log::SetSink(nullptr);
  return {lines, mux.Err()};
}

TEST(ServeMux, ConflictsAndInvalidPatternsAreLoggedAndKept) {
  // In each pair some request fits both patterns and neither is more specific. GET / is narrower
  // by method and /foo by path, so GET /foo has no winner; /{x}/b and /a/{y} likewise meet at
  // /a/b.
  const std::vector<std::pair<std::string, std::string>> conflicts = {
      {"/a", "/a"},         {"GET /{x}", "GET /{y}"}, {"GET /", "/foo"},
      {"/{x}/b", "/a/{y}"}, {"GET /a/", "/a/{$}"},
  };
  for (const auto& [first, second] : conflicts) {
    SCOPED_TRACE(first + " / " + second);
    auto [lines, err] = RegisterLogged({first, second});
    EXPECT_NE(lines.find("ERROR http: pattern conflicts with a registered pattern"),
              std::string::npos)
        << lines;
    EXPECT_TRUE(err);
  }
  // In order: no leading slash, a repeated name, {$} before the end, a wildcard filling only part
  // of a segment, a name starting with a digit, an empty pattern, and a method with a forbidden
  // character.
  for (std::string bad : {"a/b", "/{x}/{x}", "/{$}/a", "/a{b}", "/{1x}", "", "G@T /"}) {
    SCOPED_TRACE(bad);
    auto [lines, err] = RegisterLogged({bad});
    EXPECT_NE(lines.find("ERROR http: invalid pattern"), std::string::npos) << lines;
    EXPECT_TRUE(err);
  }
}

TEST(ServeMux, KeepsTheFirstFailureAndIgnoresLaterRegistrations) {
  ServeMux mux;
  Register(mux, {"/ok"});
  EXPECT_FALSE(mux.Err());
  // Swallows the error lines that the next registrations are expected to log.
  log::SetSink([](std::string_view) {});
  // The first pattern is invalid and sets the error. The duplicate /ok must not replace that
  // error, and /later, though valid, is no longer registered.
  Register(mux, {"/{$}/a", "/ok", "/later"});
  log::SetSink(nullptr);
  ASSERT_TRUE(mux.Err());
  EXPECT_NE(mux.Err().Message().find("/{$}/a"), std::string::npos) << mux.Err().Message();
  // Routes registered before the failure keep working, so /ok still answers while /later gives
  // 404.
  TestServer server(mux.AsHandler());
  Check(server.port(), {
                           {"GET", "/ok", 200, "/ok"},
                           {"GET", "/later", 404, ""},
                       });
}

}  // namespace
}  // namespace morgenfeld::platform::http
