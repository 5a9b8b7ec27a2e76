/*
 * Asks one running server for its static files and compares bytes, headers, ranges and redirects
 * with what web/static holds. The fixture starts that server once for the suite, and the tests use
 * its port and its log in turn. Expected reads the wanted bytes when a test runs, so an edited
 * file needs no new numbers here. Paths that name no file are followed to the content site's
 * redirect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/binary.h"
#include "tests/support/http_client.h"

namespace {

namespace ts = morgenfeld::testsupport;
using morgenfeld::e2e::Binary;
using morgenfeld::e2e::StaticFile;

// One day in seconds: 24 * 60 * 60 = 86400.
const char* const kOneDay = "public, max-age=86400";
const char* const kVary = "HX-Request,Accept-Language,Accept-Encoding";
// The robots file is written for the configured site origin, so web/static holds only a sample.
const std::string kRobots = "User-agent: *\nAllow: /\n\n# Host\nHost: " MORGENFELD_SITE_ORIGIN "\n";

// The expected bytes of a route: the file of web/static, or the robots text.
std::string Expected(const std::string& route) {
  // The leading slash is cut off, so "/css/input.css" is looked up as "css/input.css". A route
  // must not be empty, as substr(1) would throw.
  return route == "/robots.txt" ? kRobots : StaticFile(route.substr(1));
}

class StaticRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<Binary>();
    ASSERT_TRUE(server->WaitReady()) << server->Log();
  }
  // Destroys the server at the end of the suite instead of leaving it to the destruction of
  // statics at exit.
  static void TearDownTestSuite() { server.reset(); }

  static int port() { return server->port(); }
  // Waits for the request line of one request with `method` and `path`.
  static bool Logged(const std::string& method, const std::string& path) {
    // The text behind the path marks its end, so a wait for "/css" is not met by the line of
    // "/css/".
    return server->WaitForLog(" INFO request method=" + method + " path=" + path + " duration=");
  }

  // Null outside the span between SetUpTestSuite and TearDownTestSuite, so port() and Logged() may
  // be called only from within the tests.
  static std::unique_ptr<Binary> server;
};

std::unique_ptr<Binary> StaticRoutes::server;

TEST_F(StaticRoutes, ServesEveryFileWithTypeAndCacheHeaders) {
  struct Case {
    const char* route;
    const char* contentType;
  } cases[] = {
      {"/css/input.css", "text/css; charset=utf-8"},
      {"/css/output.css", "text/css; charset=utf-8"},
      {"/favicon.png", "image/png"},
      {"/fonts/Outfit-Latin-Variable.woff2", "font/woff2"},
      {"/fonts/Outfit-LatinExt-Variable.woff2", "font/woff2"},
      {"/js/htmx.min.js", "text/javascript; charset=utf-8"},
      {"/robots.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::string want = Expected(c.route);
    // An empty expected text would let an empty answer pass the comparison below.
    ASSERT_FALSE(want.empty());
    ts::HttpResponse r = ts::Request(port(), "GET", c.route);
    EXPECT_EQ(r.status, 200);
    // Compared as a plain bool, so that a mismatch does not print whole images and fonts into the
    // test output.
    EXPECT_TRUE(r.body == want) << "body differs from web/static" << c.route;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.Header("Cache-Control"), kOneDay);
    EXPECT_EQ(r.Header("Vary"), kVary);
    EXPECT_FALSE(r.HasHeader("Last-Modified"));
    EXPECT_TRUE(Logged("GET", c.route)) << server->Log();
  }
}

TEST_F(StaticRoutes, AnyMethodGetsTheFile) {
  ts::HttpResponse r =
      ts::Request(port(), "POST", "/robots.txt", {"Content-Type: text/plain"}, "x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kRobots);
  EXPECT_EQ(r.Header("Cache-Control"), kOneDay);
  EXPECT_TRUE(Logged("POST", "/robots.txt"));
}

TEST_F(StaticRoutes, HeadHasLengthButNoBody) {
  // A second request on the same connection shows that no body bytes followed the HEAD answer.
  ts::HttpConnection conn(port());
  // Both requests go out before anything is read; HTTP/1.1 answers them in the order sent.
  ASSERT_TRUE(
      conn.Send("HEAD /js/htmx.min.js HTTP/1.1\r\nHost: t\r\n\r\n"
                "GET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells the reader to expect no body, although Content-Length names the file's full
  // size. Body bytes sent by mistake would be taken for the start of the next answer and spoil its
  // checks.
  ts::HttpResponse head = conn.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(Expected("/js/htmx.min.js").size()));
  EXPECT_EQ(head.Header("Cache-Control"), kOneDay);
  ts::HttpResponse next = conn.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kRobots);
}

// Both ends of a range count, so 0-9 is ten bytes. "-4" means the last four: a file of 1000 bytes
// would give "bytes 996-999/1000". The 416 case needs an icon of at most 99999 bytes, since
// otherwise offset 99999 would exist.
TEST_F(StaticRoutes, ByteRanges) {
  std::string png = Expected("/favicon.png");
  std::string size = std::to_string(png.size());
  struct Case {
    const char* range;
    int status;
    std::string contentRange;
    std::string body;
    const char* cacheControl;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, png.substr(0, 10), kOneDay},
      {"bytes=-4", 206,
       "bytes " + std::to_string(png.size() - 4) + "-" + std::to_string(png.size() - 1) + "/" +
           size,
       png.substr(png.size() - 4), kOneDay},
      // An error answer of the file server drops the cache header.
      {"bytes=99999-", 416, "bytes */" + size, "invalid range: failed to overlap\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    ts::HttpResponse r =
        ts::Request(port(), "GET", "/favicon.png", {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
  }
}

TEST_F(StaticRoutes, UncleanPathsAreRedirectedAndLogged) {
  for (const char* target : {"//favicon.png", "/css/../favicon.png"}) {
    SCOPED_TRACE(target);
    ts::HttpResponse r = ts::Request(port(), "GET", target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), "/favicon.png");
    EXPECT_FALSE(r.HasHeader("Cache-Control"));
    // The log keeps the path as the client sent it, not the cleaned one named in Location.
    EXPECT_TRUE(Logged("GET", target)) << server->Log();
  }
}

// Only the exact file routes are static. A folder with or without its slash, a path with "/static"
// in front and a path below a file all fall through.
TEST_F(StaticRoutes, OtherPathsReachTheContentSite) {
  // The content site sends paths without a language prefix to the default language.
  for (std::string target : {"/css/", "/css", "/static/css/output.css", "/favicon.png/x"}) {
    SCOPED_TRACE(target);
    ts::HttpResponse r = ts::Request(port(), "GET", target);
    EXPECT_EQ(r.status, 302);
    // The path is kept whole behind the prefix: "/css/" goes to "/de/css/", and "/css" to
    // "/de/css".
    EXPECT_EQ(r.Header("Location"), "/de" + target);
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=45");
    EXPECT_EQ(r.Header("Vary"), kVary);
    EXPECT_TRUE(Logged("GET", target));
  }
}

}  // namespace
