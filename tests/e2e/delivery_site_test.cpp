// How the binary delivers pages and images over real sockets, against real Redis and Apache
// WebDAV holding the sample content: negotiated codings that decode to the identity answer, the
// strong tags and 304 answers per route kind, HEAD, and identity answers that are what they were
// before apart from the new validator and length fields.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/platform/encoding/encoding.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
namespace encoding = platform::encoding;
using encoding::Coding;

// Compared as one string, so the order of the names and the missing blanks after the commas count
// as well.
constexpr const char* kVary = "HX-Request,Accept-Language,Accept-Encoding";
constexpr const char* kContentCache = "public, max-age=45";

// Fifty nearly equal circles, with cx running from 0 to 98, give about 2 KB of repetitive text
// that compresses well. The same string is stored as the file and later compared with what is
// served.
const std::string kDrawing = [] {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
  for (int i = 0; i < 50; ++i) {
    s += "<circle cx=\"" + std::to_string(i * 2) + "\" cy=\"50\" r=\"4\" fill=\"#369\"/>";
  }
  return s + "</svg>";
}();

// Selects the expectations: pages and drawings are encoded on request, a PNG is not; images carry
// nosniff, pages do not; a drawing also carries a Content-Security-Policy.
enum class Kind { Html, Png, Svg };

// The headers go out with every request for the target, so the home fragment stays a fragment when
// a test adds fields of its own.
struct Target {
  std::string name;
  std::string path;
  std::vector<std::string> headers;
  Kind kind;
};

// A missing field reads as an empty string and means identity. An unknown name records a failure
// and goes on as identity: the ASSERT macros return without a value and cannot be used in a
// function that returns one.
Coding CodingOf(const ts::HttpResponse& r) {
  std::string name = r.Header("Content-Encoding");
  if (name == "br") return Coding::kBrotli;
  if (name == "gzip") return Coding::kGzip;
  EXPECT_EQ(name, "") << "unknown coding";
  return Coding::kIdentity;
}

// The first list is taken by value, so the target's own headers stay as they are for the next
// case. The added fields follow them in the given order.
std::vector<std::string> With(std::vector<std::string> headers,
                              const std::vector<std::string>& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// The whole answer as it arrived, on a connection of its own that the server closes after it.
std::string Raw(const SiteStack& site, const std::string& target,
                const std::vector<std::string>& headers = {}) {
  // Parsed responses hide the order and spelling of the fields, which is what the caller compares.
  // "Connection: close" makes the end of the stream the end of the answer, so no length has to be
  // worked out; 1 << 22 limits the read to 4 MiB.
  ts::HttpConnection c(site.port());
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  EXPECT_TRUE(c.Send(request + "\r\n"));
  return c.ReadBytes(1 << 22);
}

// The stack is an ordinary member, so each test starts its own and the file stored in SetUp cannot
// reach another test. A failed ASSERT in SetUp keeps the test body from running.
class DeliverySite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A drawing beside a cover, and the identifiers of both.
    std::string home = site.Get("/de/").body;
    // Points into home, which is why the page is kept in a variable. The identifier is copied out
    // of the match below.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(home, m, std::regex("src=\"/images/([A-Za-z0-9_-]+)\"")));
    pngUID = m[1];
    auto [coverPath, err] = images::PathFromUID(pngUID);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(coverPath.ends_with("/cover.png")) << coverPath;
    // "cover.png" has 9 characters, so "/kueste/cover.png" becomes "/kueste/" with its final
    // slash. The check above ensures that the path is long enough. Store paths go without the
    // leading slash, hence substr(1), while identifiers are made from the path with it.
    std::string folder = coverPath.substr(0, coverPath.size() - 9);
    site.webdav().Put(folder.substr(1) + "skizze.svg", kDrawing);
    auto [svg, err2] = images::UIDFromPath(folder + "skizze.svg");
    ASSERT_FALSE(err2);
    svgUID = svg;
    // The sample file on disk is the yardstick for the PNG, independent of what the server
    // answers.
    coverFile = SampleFile(folder.substr(1) + "cover.png");
    ASSERT_FALSE(coverFile.empty());
    // Filled last, because the image paths need the identifiers found above.
    targets = {
        {"home", "/de/", {}, Kind::Html},
        {"home fragment", "/de/", {"HX-Request: true"}, Kind::Html},
        {"content page", "/en/kueste", {}, Kind::Html},
        {"png image", "/de/images/" + pngUID, {}, Kind::Png},
        {"svg image", "/de/images/" + svgUID, {}, Kind::Svg},
    };
  }

  SiteStack site;
  std::string pngUID;
  std::string svgUID;
  std::string coverFile;
  std::vector<Target> targets;
};

TEST_F(DeliverySite, EveryCodingDecodesToTheIdentityAnswer) {
  // At equal weight brotli wins over gzip, and a higher q overrides that: br at 0.4 loses to gzip
  // at 0.8. Names ignore case and repeated fields count as one list. "*" stands for codings not
  // named, so "*;q=0, gzip" rules out br and leaves gzip. When neither is acceptable, or the field
  // is empty, the answer stays unencoded.
  struct Case {
    std::vector<std::string> acceptEncoding;
    Coding text;  // what pages and the drawing get; a PNG is never encoded
  } cases[] = {
      {{"Accept-Encoding: gzip"}, Coding::kGzip},
      {{"Accept-Encoding: br"}, Coding::kBrotli},
      {{"Accept-Encoding: gzip, deflate, br, zstd"}, Coding::kBrotli},
      {{"Accept-Encoding: br;q=0.4, gzip;q=0.8"}, Coding::kGzip},
      {{"Accept-Encoding: GZIP", "Accept-Encoding: BR"}, Coding::kBrotli},
      {{"Accept-Encoding: *"}, Coding::kBrotli},
      {{"Accept-Encoding: *;q=0, gzip"}, Coding::kGzip},
      {{"Accept-Encoding: identity"}, Coding::kIdentity},
      {{"Accept-Encoding: deflate"}, Coding::kIdentity},
      {{"Accept-Encoding: br;q=0, gzip;q=0"}, Coding::kIdentity},
      {{"Accept-Encoding: "}, Coding::kIdentity},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    // Fetched without Accept-Encoding, this is the reference that each decoded body is measured
    // against.
    ts::HttpResponse identity = site.Get(t.path, t.headers);
    ASSERT_EQ(identity.status, 200);
    ASSERT_FALSE(identity.body.empty());
    EXPECT_FALSE(identity.HasHeader("Content-Encoding"));
    // The tag depends on nothing but the bytes sent, so the test can compute it from the body it
    // received.
    EXPECT_EQ(identity.Header("ETag"), encoding::StrongTag(identity.body));
    if (t.kind == Kind::Png) {
      EXPECT_TRUE(identity.body == coverFile);
    }
    if (t.kind == Kind::Svg) {
      EXPECT_TRUE(identity.body == kDrawing);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.acceptEncoding.back());
      ts::HttpResponse r = site.Get(t.path, With(t.headers, c.acceptEncoding));
      ASSERT_EQ(r.status, 200);
      const Coding coding = CodingOf(r);
      EXPECT_EQ(coding, t.kind == Kind::Png ? Coding::kIdentity : c.text);
      EXPECT_EQ(r.Header("Content-Type"), identity.Header("Content-Type"));
      EXPECT_EQ(r.Header("Vary"), kVary);
      EXPECT_EQ(r.Header("Cache-Control"), kContentCache);
      // Length and tag describe the bytes on the wire, that is the encoded body and not the
      // decoded one.
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.Header("ETag"), encoding::StrongTag(r.body));
      // A strong tag names one exact sequence of bytes, so an encoded answer may not share the tag
      // of the identity answer.
      if (coding != Coding::kIdentity) {
        EXPECT_NE(r.Header("ETag"), identity.Header("ETag"));
      }
      auto [decoded, err] = encoding::Decompress(coding, r.body);
      ASSERT_FALSE(err) << err.Message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole bodies, one of which
      // may be binary.
      EXPECT_TRUE(decoded == identity.body) << "decoded body differs";
    }
  }
}

TEST_F(DeliverySite, ConditionalRequestsPerRouteKind) {
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string tag = site.Get(t.path, t.headers).Header("ETag");
    const std::vector<std::string> br = {"Accept-Encoding: br"};
    // For the PNG this equals the identity tag, because its bytes are the same with or without the
    // request for brotli.
    const std::string brTag = site.Get(t.path, With(t.headers, br)).Header("ETag");
    // 22 characters and the two quotes around them.
    ASSERT_EQ(tag.size(), 24u) << tag;
    // If-None-Match compares weakly, so a W/ prefix does not matter. The tag may stand anywhere in
    // a list or in a second field, and "*" matches any existing answer. A stale tag alone brings
    // the full 200.
    struct Case {
      std::string method;
      std::vector<std::string> fields;
      int status;
    } cases[] = {
        {"GET", {"If-None-Match: " + tag}, 304},
        {"GET", {"If-None-Match: W/" + tag}, 304},
        {"GET", {"If-None-Match: \"stale\", W/\"older\", " + tag}, 304},
        {"GET", {"If-None-Match: \"stale\"", "If-None-Match: " + tag}, 304},
        {"GET", {"If-None-Match: *"}, 304},
        {"GET", {"If-None-Match: \"stale\""}, 200},
        {"GET", {"If-None-Match: " + brTag, "Accept-Encoding: br"}, 304},
        {"HEAD", {"If-None-Match: " + tag}, 304},
        {"HEAD", {"If-None-Match: \"stale\""}, 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.fields.back());
      ts::HttpResponse r = site.Request(c.method, t.path, With(t.headers, c.fields));
      EXPECT_EQ(r.status, c.status);
      // Only the last field is looked at, so a row that asks for brotli has to put Accept-Encoding
      // at the end.
      const bool asksBrotli = c.fields.back() == "Accept-Encoding: br";
      EXPECT_EQ(r.Header("ETag"), asksBrotli ? brTag : tag);
      EXPECT_EQ(r.Header("Cache-Control"), kContentCache);
      EXPECT_EQ(r.Header("Vary"), kVary);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), t.kind == Kind::Html ? "" : "nosniff");
      // A 304 tells the client to use the body it holds, so it repeats the validator and caching
      // fields but none that describe a body.
      if (c.status == 304) {
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.HasHeader("Content-Length"));
        EXPECT_FALSE(r.HasHeader("Content-Encoding"));
        EXPECT_FALSE(r.HasHeader("Content-Type"));
      }
    }
    // A tag of another representation: this client has not got these bytes.
    if (t.kind != Kind::Png) {
      EXPECT_EQ(site.Get(t.path, With(t.headers, {"If-None-Match: " + brTag})).status, 200);
    }
  }
}

TEST_F(DeliverySite, HeadCarriesTheHeaderOfGet) {
  for (const Target& t : targets) {
    // The empty string stands for a request without Accept-Encoding, so HEAD is compared for both
    // the plain and the encoded form.
    for (const std::string& accept : {std::string(), std::string("Accept-Encoding: br, gzip")}) {
      SCOPED_TRACE(t.name + " " + accept);
      std::vector<std::string> headers = t.headers;
      if (!accept.empty()) headers.push_back(accept);
      ts::HttpResponse get = site.Get(t.path, headers);
      ts::HttpResponse head = site.Request("HEAD", t.path, headers);
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.body, "");
      // A field missing from both answers reads as empty on both sides and passes; one present in
      // only one of them fails.
      for (const char* name : {"ETag", "Content-Length", "Content-Encoding", "Content-Type", "Vary",
                               "Cache-Control", "Content-Security-Policy"}) {
        EXPECT_EQ(head.Header(name), get.Header(name)) << name;
      }
      // Ties the length to the body actually received, which makes the equal length of the HEAD
      // answer right as well.
      EXPECT_EQ(get.Header("Content-Length"), std::to_string(get.body.size()));
    }
  }
}

// Without Accept-Encoding and conditional fields the answer is the one the site gave before
// validators and codings came, plus the ETag (and the Content-Length of an image, which was sent
// chunked before when it was longer than the writer's buffer).
TEST_F(DeliverySite, IdentityAnswersAreTheOldBytesWithTheNewFields) {
  const std::string fragment = site.Get("/de/", {"HX-Request: true"}).body;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    std::string raw = Raw(site, t.path, t.headers);
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    // The four characters of the blank line stay with the head, since the expected text below ends
    // with them too.
    std::string head = raw.substr(0, end + 4);
    std::string body = raw.substr(end + 4);
    std::smatch tag;
    ASSERT_TRUE(std::regex_search(head, tag, std::regex("Etag: (\"[A-Za-z0-9_-]{22}\")\r\n")));
    EXPECT_EQ(tag[1], encoding::StrongTag(body));
    // The date is the one part that changes between runs. If it is not in this exact form it is
    // not replaced, and the comparison of the head fails.
    std::string date = std::regex_replace(
        head,
        std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"),
        "Date: D");
    std::string fields =
        "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=45\r\n"
        "Vary: HX-Request,Accept-Language,Accept-Encoding\r\n";
    const std::string etag = "Etag: " + std::string(tag[1]) + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The whole head is compared as text, so order matters: a page sends its tag before the
    // content type, an image after it. An added, missing or moved field fails the test.
    switch (t.kind) {
      case Kind::Html:
        fields += etag + "Content-Type: text/html; charset=utf-8\r\n" + length;
        break;
      case Kind::Png:
        fields += "X-Content-Type-Options: nosniff\r\nContent-Type: image/png\r\n" + etag + length;
        EXPECT_TRUE(body == coverFile);
        break;
      case Kind::Svg:
        fields +=
            "X-Content-Type-Options: nosniff\r\nContent-Type: image/svg+xml\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\n" +
            etag + length;
        EXPECT_TRUE(body == kDrawing);
        break;
    }
    // "Connection: close" is the server's reply to the same field in the request that Raw sends.
    EXPECT_EQ(date, fields + "Connection: close\r\nDate: D\r\n\r\n");
    if (t.name == "home") {
      // The document holds the fragment byte for byte.
      EXPECT_NE(body.find("<main class=\"text-white\">" + fragment + "</main>"), std::string::npos);
    }
  }
}

TEST_F(DeliverySite, FailedAnswersCarryNoValidator) {
  // On a successful answer these would lead to a 304 or a brotli body; a failure has to ignore
  // both.
  const std::vector<std::string> asks = {"If-None-Match: *", "Accept-Encoding: br"};
  // In this mode a missing page and an identifier that leads to no image both answer 500 with an
  // empty body, unlike content mode with its 404 pages. Vary is still set.
  for (const std::string& path : {std::string("/de/nichtda"), std::string("/de/images/abc")}) {
    SCOPED_TRACE(path);
    ts::HttpResponse r = site.Get(path, asks);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
    EXPECT_EQ(r.Header("Vary"), kVary);
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
