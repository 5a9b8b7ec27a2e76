// The built-in files as the binary delivers them: the coding picked by Accept-Encoding, each
// form's entity tag, conditional requests, HEAD and ranges, over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "tests/support/binary.h"
#include "tests/support/http_client.h"

namespace {

namespace ts = morgenfeld::testsupport;
namespace enc = morgenfeld::platform::encoding;
using enc::Coding;
using morgenfeld::e2e::Binary;
using morgenfeld::e2e::StaticFile;

// 86400 seconds is 24 hours. The 304 answers must repeat this value and kVary, not only the 200
// answers.
const char* const kOneDay = "public, max-age=86400";
const char* const kVary = "HX-Request,Accept-Language,Accept-Encoding";
// The robots text contains the origin the binary was built with, so the expected body is composed
// from the same macro and not read through StaticFile.
const std::string kRobots = "User-agent: *\nAllow: /\n\n# Host\nHost: " MORGENFELD_SITE_ORIGIN "\n";

// Gives the unencoded bytes expected for a route. StaticFile takes a relative path, so the leading
// slash goes: "/css/output.css" is looked up as "css/output.css".
std::string Original(const std::string& route) {
  return route == "/robots.txt" ? kRobots : StaticFile(route.substr(1));
}

// No Content-Encoding field reads as identity. An unknown name is recorded as a failure but still
// returns kIdentity, because a fatal ASSERT cannot be used in a function that returns a value.
Coding CodingOf(const ts::HttpResponse& r) {
  std::string name = r.Header("Content-Encoding");
  if (name == "br") return Coding::kBrotli;
  if (name == "gzip") return Coding::kGzip;
  EXPECT_EQ(name, "") << "unknown Content-Encoding";
  return Coding::kIdentity;
}

// An empty argument yields no header line at all, which is a different request from a header with
// an empty value. That second case has to be spelled out as "Accept-Encoding:" by the test that
// wants it.
std::vector<std::string> Lines(const std::string& acceptEncoding) {
  if (acceptEncoding.empty()) return {};
  return {"Accept-Encoding: " + acceptEncoding};
}

// All tests of the suite share one running server, so a test must not depend on which requests
// came before its own. Each helper reads the port from that server and works only between
// SetUpTestSuite and TearDownTestSuite.
class DeliveryStatic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<Binary>();
    ASSERT_TRUE(server->WaitReady()) << server->Log();
  }
  // Ends the server with the suite, not at static destruction when the program exits.
  static void TearDownTestSuite() { server.reset(); }

  static ts::HttpResponse Get(const std::string& route, const std::vector<std::string>& lines,
                              const std::string& method = "GET") {
    return ts::Request(server->port(), method, route, lines);
  }

  // The tag of `route` in `coding`: that of the bytes the server sends for it.
  static std::string TagOf(const std::string& route, Coding coding) {
    // Identity maps to the empty string, for which Lines sends no Accept-Encoding.
    const char* ae = coding == Coding::kBrotli ? "br" : coding == Coding::kGzip ? "gzip" : "";
    ts::HttpResponse r = Get(route, Lines(ae));
    EXPECT_EQ(CodingOf(r), coding) << route;
    // The tag is computed from the received body, not copied from the Etag field, so tests that
    // compare it with that field check the server against its own bytes.
    return enc::StrongTag(r.body);
  }

  static std::unique_ptr<Binary> server;
};

std::unique_ptr<Binary> DeliveryStatic::server;

// The files that have encoded forms, and the ones that are sent as they are: the favicon is an
// image, and the robots file is too short to be worth it.
const char* const kEncodable[] = {"/css/output.css", "/css/input.css", "/js/htmx.min.js"};
const char* const kPlain[] = {"/robots.txt", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2"};

// Backs up the listing of /robots.txt in kPlain. The text grows with the site origin, and once it
// reached the minimum size, the identity expected of it below would no longer be justified.
TEST_F(DeliveryStatic, TheRobotsFileIsTooShortToCompress) {
  EXPECT_LT(kRobots.size(), enc::kMinCompressSize);
}

TEST_F(DeliveryStatic, SendsTheCodingTheRequestAccepts) {
  // A higher weight wins, and Brotli wins a tie: "gzip, deflate, br, zstd" gives Brotli, but
  // "gzip;q=0.5, br;q=0.4" gives gzip. A weight of 0 excludes a coding, also from what "*" covers.
  // The out-of-range q=2 drops its entry, so gzip wins with 0.1. Refusing identity still yields
  // identity, not an error. Names and "q" ignore case, and two header lines count as one list.
  struct Case {
    std::vector<std::string> lines;  // the request's Accept-Encoding lines
    Coding want;                     // for a file that has both encoded forms
  } cases[] = {
      {{}, Coding::kIdentity},
      {Lines("gzip"), Coding::kGzip},
      {Lines("br"), Coding::kBrotli},
      {Lines("gzip, deflate, br, zstd"), Coding::kBrotli},
      {Lines("br;q=0, gzip"), Coding::kGzip},
      {Lines("br;q=0"), Coding::kIdentity},
      {Lines("gzip;q=0.5, br;q=0.4"), Coding::kGzip},
      {Lines("*"), Coding::kBrotli},
      {Lines("*;q=0"), Coding::kIdentity},
      {Lines("br;q=0, *"), Coding::kGzip},
      {Lines("identity"), Coding::kIdentity},
      {Lines("identity;q=0"), Coding::kIdentity},
      {Lines("identity;q=1, gzip;q=0.5"), Coding::kIdentity},
      {Lines("deflate, compress"), Coding::kIdentity},
      {Lines("GZip ; Q=0.8 , BR;q=0.7"), Coding::kGzip},
      {Lines("br;q=2, gzip;q=0.1"), Coding::kGzip},
      {{"Accept-Encoding:"}, Coding::kIdentity},
      {{"Accept-Encoding: gzip;q=0.5", "Accept-Encoding: br;q=0.4"}, Coding::kGzip},
      {{"Accept-Encoding: deflate", "Accept-Encoding: br"}, Coding::kBrotli},
  };
  std::vector<std::string> routes(std::begin(kEncodable), std::end(kEncodable));
  routes.insert(routes.end(), std::begin(kPlain), std::end(kPlain));
  for (const std::string& route : routes) {
    const std::string original = Original(route);
    // The array holds C strings, but route is a std::string, so this comparison is by content and
    // not by pointer.
    const bool encodable =
        std::find(std::begin(kEncodable), std::end(kEncodable), route) != std::end(kEncodable);
    for (const Case& c : cases) {
      SCOPED_TRACE(route + " with " + (c.lines.empty() ? "no Accept-Encoding" : c.lines[0]) +
                   (c.lines.size() > 1 ? " + " + c.lines[1] : ""));
      ts::HttpResponse r = Get(route, c.lines);
      // Fatal, because the checks below would otherwise judge the body of an error answer as if it
      // were the file.
      ASSERT_EQ(r.status, 200);
      Coding got = CodingOf(r);
      EXPECT_EQ(got, encodable ? c.want : Coding::kIdentity);
      // Length and tag both describe the bytes as sent, after encoding, not the original file.
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.Header("Etag"), enc::StrongTag(r.body));
      EXPECT_EQ(r.Header("Cache-Control"), kOneDay);
      EXPECT_EQ(r.Header("Vary"), kVary);
      EXPECT_FALSE(r.Header("Content-Type").empty());
      auto [decoded, err] = enc::Decompress(got, r.body);
      ASSERT_FALSE(err) << err.Message();
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files, some of
      // them binary.
      EXPECT_TRUE(decoded == original) << "decoded body differs from the file";
      // An encoded form is worth sending only if it is smaller. Identity is left out since its
      // size equals the original's.
      if (got != Coding::kIdentity) {
        EXPECT_LT(r.body.size(), original.size());
      }
    }
  }
}

// With a tag shared between forms, a cache holding gzip bytes could have them confirmed for a
// client that is being sent Brotli. The identity tag is also tied to the file itself, not just to
// what the server returned.
TEST_F(DeliveryStatic, EachFormHasItsOwnTag) {
  for (const char* route : kEncodable) {
    SCOPED_TRACE(route);
    std::string identity = TagOf(route, Coding::kIdentity);
    std::string brotli = TagOf(route, Coding::kBrotli);
    std::string gzip = TagOf(route, Coding::kGzip);
    EXPECT_EQ(identity, enc::StrongTag(Original(route)));
    EXPECT_NE(identity, brotli);
    EXPECT_NE(identity, gzip);
    EXPECT_NE(brotli, gzip);
  }
}

TEST_F(DeliveryStatic, IfNoneMatchComparesWithTheFormSent) {
  const std::string route = "/css/output.css";
  const std::string identity = TagOf(route, Coding::kIdentity);
  const std::string brotli = TagOf(route, Coding::kBrotli);
  const std::string gzip = TagOf(route, Coding::kGzip);
  // If-None-Match compares weakly, so a "W/" prefix makes no difference, and one match anywhere in
  // the list is enough, whatever the blanks around the commas. "*" matches whichever form is
  // chosen.
  struct Case {
    std::string acceptEncoding;
    std::string ifNoneMatch;
    int status;
    std::string etag;  // of the answer
  } cases[] = {
      {"br", brotli, 304, brotli},
      {"br", "W/" + brotli, 304, brotli},
      {"br", "\"other\", " + brotli, 304, brotli},
      {"br", "\"a\",\"b\" ,  W/" + brotli, 304, brotli},
      {"br", "*", 304, brotli},
      {"br", identity, 200, brotli},  // another form's tag: that form is not the one sent
      {"br", gzip, 200, brotli},
      {"br", "\"wrong\"", 200, brotli},
      {"gzip", gzip, 304, gzip},
      {"gzip", brotli, 200, gzip},
      {"", identity, 304, identity},
      {"", "W/" + identity, 304, identity},
      {"", brotli, 200, identity},
      {"", "*", 304, identity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Accept-Encoding " + c.acceptEncoding + ", If-None-Match " + c.ifNoneMatch);
    std::vector<std::string> lines = Lines(c.acceptEncoding);
    lines.push_back("If-None-Match: " + c.ifNoneMatch);
    ts::HttpResponse r = Get(route, lines);
    EXPECT_EQ(r.status, c.status);
    // Expected on the 304 too: it tells the client which of its stored forms is still current.
    EXPECT_EQ(r.Header("Etag"), c.etag);
    EXPECT_EQ(r.Header("Cache-Control"), kOneDay);
    EXPECT_EQ(r.Header("Vary"), kVary);
    // A 304 has no body, so it must not describe one. For a 200 the body is hashed instead, which
    // shows that the tag belongs to the form actually sent.
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.HasHeader("Content-Encoding"));
      EXPECT_FALSE(r.HasHeader("Content-Length"));
    } else {
      EXPECT_EQ(enc::StrongTag(r.body), c.etag);
    }
  }
}

TEST_F(DeliveryStatic, HeadCarriesTheHeaderOfGetWithoutTheBody) {
  for (const char* ae : {"br", "gzip", ""}) {
    SCOPED_TRACE(std::string("Accept-Encoding ") + ae);
    // This request is written to the socket by hand, so the line needs its own line ending. For
    // the empty coding nothing is added.
    std::string extra = *ae ? std::string("Accept-Encoding: ") + ae + "\r\n" : std::string();
    ts::HttpResponse get = Get("/js/htmx.min.js", Lines(ae));
    // A second request on the same connection shows that no body bytes followed the HEAD answer.
    ts::HttpConnection conn(server->port());
    // Both requests go out in one write. The line break before GET is the blank line that ends the
    // HEAD request.
    ASSERT_TRUE(conn.Send("HEAD /js/htmx.min.js HTTP/1.1\r\nHost: t\r\n" + extra +
                          "\r\nGET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    ts::HttpResponse head = conn.Read(true);
    EXPECT_EQ(head.status, 200);
    // Without Accept-Encoding both sides lack Content-Encoding, and the two empty values compare
    // equal.
    for (const char* name :
         {"Content-Encoding", "Content-Length", "Content-Type", "Etag", "Cache-Control", "Vary"}) {
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
    }
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    ts::HttpResponse next = conn.Read();
    EXPECT_EQ(next.status, 200);
    // Stray body bytes after the HEAD answer would be taken for the start of this one and spoil
    // its status or body.
    EXPECT_EQ(next.body, kRobots);
  }
}

TEST_F(DeliveryStatic, RangesAreOfTheOriginalBytes) {
  const std::string route = "/css/output.css";
  const std::string original = Original(route);
  const std::string identity = enc::StrongTag(original);
  const std::string brotli = TagOf(route, Coding::kBrotli);
  // Asking for a range turns encoding off even when the client accepts Brotli. Positions are
  // inclusive, so bytes=0-9 is 10 bytes, and bytes=-5 is the last five. When If-Range fails, the
  // 200 answer is still the unencoded file, not the Brotli form.
  struct Case {
    std::vector<std::string> lines;
    int status;
    std::string body;
  } cases[] = {
      {{"Accept-Encoding: br, gzip", "Range: bytes=0-9"}, 206, original.substr(0, 10)},
      {{"Accept-Encoding: gzip", "Range: bytes=-5"}, 206, original.substr(original.size() - 5)},
      // If-Range holds with the tag of the original bytes, the ones the ranges refer to.
      {{"Accept-Encoding: br", "Range: bytes=0-9", "If-Range: " + identity},
       206,
       original.substr(0, 10)},
      // With another form's tag it fails: the whole original comes back.
      {{"Accept-Encoding: br", "Range: bytes=0-9", "If-Range: " + brotli}, 200, original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    ts::HttpResponse r = Get(route, c.lines);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
    EXPECT_EQ(r.Header("Etag"), identity);
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.Header("Vary"), kVary);
  }
}

TEST_F(DeliveryStatic, ErrorAnswersCarryNoValidatorOrCoding) {
  const std::string route = "/js/htmx.min.js";
  const std::string brotli = TagOf(route, Coding::kBrotli);
  // The range starts beyond the end of the file, hence 416. If-Match with a foreign tag fails with
  // 412. For POST, a matching If-None-Match also means 412, since 304 is only for GET and HEAD;
  // the tag has to be the Brotli one because the request accepts br.
  struct Case {
    std::string method;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"GET", {"Accept-Encoding: br", "Range: bytes=999999-"}, 416},
      {"GET", {"Accept-Encoding: br", "If-Match: \"wrong\""}, 412},
      {"POST", {"Accept-Encoding: br", "If-None-Match: " + brotli}, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.lines.back());
    // Followed by a second request on the connection: the error answer must be framed right.
    ts::HttpConnection conn(server->port());
    std::string request = c.method + " " + route + " HTTP/1.1\r\nHost: t\r\n";
    for (const std::string& l : c.lines) request += l + "\r\n";
    // The explicit zero length gives the POST an empty body, so the GET behind it is read as the
    // next request.
    ASSERT_TRUE(conn.Send(request +
                          "Content-Length: 0\r\n\r\nGET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    ts::HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
    if (c.status == 416) {
      EXPECT_FALSE(r.HasHeader("Etag"));
    }
    // The length is compared only where it is stated; the second answer shows in either case that
    // the first one ended where it should.
    if (r.HasHeader("Content-Length")) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
    ts::HttpResponse next = conn.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, kRobots);
  }
}

TEST_F(DeliveryStatic, WithoutAcceptEncodingTheAnswerIsAsBeforePlusItsTag) {
  for (const char* route : {"/css/output.css", "/js/htmx.min.js", "/favicon.png", "/robots.txt"}) {
    SCOPED_TRACE(route);
    // A kept-alive connection, as a browser has: no Connection field in the answer.
    ts::HttpConnection conn(server->port());
    ASSERT_TRUE(conn.Send(std::string("GET ") + route + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    ts::HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == Original(route));
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // The order of the fields is not fixed, so they are sorted first. The exact comparison then
    // fails on an additional field, such as Content-Encoding or Connection, as well as on a
    // missing one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Ranges", "Cache-Control", "Content-Length",
                                               "Content-Type", "Date", "Etag", "Vary"}));
    EXPECT_EQ(r.Header("Etag"), enc::StrongTag(Original(route)));
  }
}

}  // namespace
