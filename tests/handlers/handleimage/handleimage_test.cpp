/*
 * Tests the image endpoint end to end: an HTTP client asks a running server, whose image service
 * reads from a WebDAV folder filled once for the suite. SetUpTestSuite starts the store, the
 * router and the server in that order, and the tests then only read, so they can share the files
 * and the port. Images are addressed by an identifier made from their path. The tests check
 * content type and protective headers, validators and 304 answers, compression of SVG, and the
 * empty 500 with its log line on failure.
 */
#include "internal/handlers/handleimage/handleimage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/filesystem/webdavstore.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::handleimage {

// The image service fits the endpoint's view of it.
template class imageServiceOf<images::Service>;

namespace {

namespace http = platform::http;
namespace mlog = platform::log;
using std::chrono::milliseconds;

// The explicit length keeps the zero bytes; a plain literal would be cut after the first 8.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Contains a script on purpose: the endpoint sends the bytes unchanged and relies on the policy
// header to keep the script from running.
const std::string kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
// An SVG drawing long enough to be worth compressing.
const std::string kDrawing = [] {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
  for (int i = 0; i < 40; ++i) {
    s += "<rect x=\"" + std::to_string(i) + "\" y=\"10\" width=\"5\" height=\"5\"/>";
  }
  return s + "</svg>";
}();
const std::string kCsp = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// The endpoint on a real server over a real WebDAV folder, shared by the suite. The HTTP server
// has no shutdown; it serves on its own thread until the test process ends.
class ImageEndpoint : public ::testing::Test {
 protected:
  // Fills the folder before the server starts and returns once the port answers. The ASSERT at the
  // end makes the suite fail early when the server does not come up within ten seconds.
  static void SetUpTestSuite() {
    dav = new testsupport::WebDavServer();
    dav->Put("p/cover.png", kPng);
    dav->Put("p/blank.gif", "");
    dav->Put("p/index.md", "# Title\n");
    dav->Put("p/icon.svg", kSvg);
    dav->Put("p/drawing.svg", kDrawing);
    auto client = std::make_shared<const platform::webdav::Client>(
        platform::webdav::Client::Config{dav->endpoint(), dav->user(), dav->password(), ""});
    // Not deleted, like the server below: the detached thread goes on using both until the process
    // ends.
    auto* mux = new http::ServeMux();
    New(*mux, images::New(filesystem::NewWebDavStore(client)));
    port = testsupport::FreePort();
    auto* server = new http::Server("127.0.0.1:" + std::to_string(port), mux->AsHandler());
    // Serves until the process ends; the port being open is what counts.
    std::thread([server] { (void)server->ListenAndServe(); }).detach();
    ASSERT_TRUE(testsupport::WaitForPort(port, milliseconds(10000)));
  }
  // Removes only the store. The HTTP server keeps running without it, so no image may be requested
  // after this.
  static void TearDownTestSuite() {
    delete dav;
    dav = nullptr;
  }

  // Puts uid into the target as it is, so a test can also send one that is not valid, such as
  // "not=base64".
  static testsupport::HttpResponse Get(const std::string& uid,
                                       const std::vector<std::string>& headers = {},
                                       const std::string& method = "GET") {
    return testsupport::Request(port, method, "/images/" + uid, headers);
  }
  // Encodes a path as an identifier without needing the file to exist, which is how the tests ask
  // for missing files and for paths the endpoint refuses.
  static std::string UID(const std::string& path) { return images::UIDFromPath(path).value(); }

  static testsupport::WebDavServer* dav;
  static int port;
};

testsupport::WebDavServer* ImageEndpoint::dav = nullptr;
int ImageEndpoint::port = 0;

TEST_F(ImageEndpoint, ServesImagesWithTheStoresContentType) {
  struct Case {
    std::string path;
    std::string contentType;
    std::string body;
  };
  // The blank GIF shows that an empty file is still a 200 with its content type, not a failure.
  const Case cases[] = {{"/p/cover.png", "image/png", kPng},
                        {"/p/blank.gif", "image/gif", ""},
                        {"/p/icon.svg", "image/svg+xml", kSvg}};
  for (const auto& c : cases) {
    auto response = Get(UID(c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.Header("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    // No image is sniffed into something else, and an SVG's scripts and requests never run.
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.path;
    // Expects an empty value for the PNG and the GIF: the policy is sent with SVG images alone.
    EXPECT_EQ(
        response.Header("Content-Security-Policy"),
        c.path.ends_with(".svg") ? "default-src 'none'; style-src 'unsafe-inline'; sandbox" : "")
        << c.path;
  }
}

TEST_F(ImageEndpoint, AnswersEveryFailureWithAnEmpty500AndOneLogLine) {
  // The sink is called from the server's side while the test runs on its own thread, so lines
  // needs a lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  mlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    // Keeps the endpoint's own message and drops other log output; the text has to match the
    // logged spelling exactly.
    if (line.find("error wile serving image") != std::string_view::npos) lines.emplace_back(line);
  });
  // One identifier per way to fail: not decodable, not an image, no such file, and a path with
  // ".." in it, although that path would lead to an existing image.
  const std::string uids[] = {"not=base64", UID("/p/index.md"), UID("/p/missing.png"),
                              UID("/p/../p/cover.png")};
  for (const auto& uid : uids) {
    auto response = Get(uid);
    EXPECT_EQ(response.status, 500) << uid;
    EXPECT_EQ(response.body, "") << uid;
    EXPECT_FALSE(response.HasHeader("Content-Type")) << uid;
  }
  // Reset before lines and mutex go out of scope, since the server outlives this test.
  mlog::SetSink({});
  // An ASSERT, because the checks below index four entries. The requests run one after the other,
  // so lines[i] belongs to uids[i].
  ASSERT_EQ(lines.size(), 4u);
  // In "not=base64" the first three characters are valid and "=" stands at offset 3, hence byte 3.
  // The value is expected in quotes here, while the encoded identifiers below are expected bare.
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            " ERROR error wile serving image err=\"could not get path: illegal "
                            "base64 data at input byte 3\" uid=\"not=base64\"\n"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" err=\"not an image\" uid=" + uids[1]));
  EXPECT_THAT(lines[2],
              ::testing::HasSubstr(" err=\"image file info could not be fetched\" uid=" + uids[2]));
  EXPECT_THAT(lines[3], ::testing::HasSubstr(" err=\"could not get path: "));
}

TEST_F(ImageEndpoint, SendsLengthAndTagAndAnswersWhatTheClientHoldsWith304) {
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {{"/p/cover.png", kPng},
                        {"/p/blank.gif", ""},
                        {"/p/icon.svg", kSvg},
                        {"/p/drawing.svg", kDrawing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bool svg = c.path.ends_with(".svg");
    // Sent without Accept-Encoding, so even the long drawing arrives uncoded and its length and
    // tag are those of the stored bytes.
    auto full = Get(UID(c.path));
    ASSERT_EQ(full.status, 200);
    EXPECT_TRUE(full.body == c.body);
    EXPECT_EQ(full.Header("Content-Length"), std::to_string(c.body.size()));
    const std::string tag = full.Header("ETag");
    EXPECT_EQ(tag, platform::encoding::StrongTag(c.body));
    EXPECT_FALSE(full.HasHeader("Content-Encoding"));

    // HEAD has to announce the same length and tag as GET while sending no body.
    auto head = Get(UID(c.path), {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(head.Header("ETag"), tag);

    // The forms that count as holding the image: the tag itself, its weak form, the tag behind a
    // stale one, and "*".
    for (const std::string& ifNoneMatch : {tag, "W/" + tag, "\"old\", " + tag, std::string("*")}) {
      SCOPED_TRACE(ifNoneMatch);
      for (const char* method : {"GET", "HEAD"}) {
        auto held = Get(UID(c.path), {"If-None-Match: " + ifNoneMatch}, method);
        EXPECT_EQ(held.status, 304);
        EXPECT_EQ(held.body, "");
        EXPECT_EQ(held.Header("ETag"), tag);
        EXPECT_FALSE(held.HasHeader("Content-Length"));
        // The protective headers have to be on the 304 too, not just on the full answer.
        EXPECT_EQ(held.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(held.Header("Content-Security-Policy"), svg ? kCsp : "");
      }
    }
    auto stale = Get(UID(c.path), {"If-None-Match: \"old\""});
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(stale.body == c.body);
  }
}

TEST_F(ImageEndpoint, CompressesSvgImagesOnlyAndEachCodingHasItsTag) {
  namespace encoding = platform::encoding;
  using encoding::Coding;
  // The coding expected for the drawing; "gzip, br" has equal weights and brotli is chosen. The
  // PNG is expected uncoded in each row.
  const struct {
    std::string accept;
    Coding svg;
  } cases[] = {{"br", Coding::kBrotli},
               {"gzip", Coding::kGzip},
               {"gzip, br", Coding::kBrotli},
               {"identity", Coding::kIdentity},
               {"br;q=0, gzip;q=0", Coding::kIdentity}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const std::vector<std::string> headers = {"Accept-Encoding: " + c.accept};
    auto png = Get(UID("/p/cover.png"), headers);
    EXPECT_EQ(png.status, 200);
    EXPECT_FALSE(png.HasHeader("Content-Encoding"));
    EXPECT_TRUE(png.body == kPng);
    EXPECT_EQ(png.Header("ETag"), encoding::StrongTag(kPng));

    auto svg = Get(UID("/p/drawing.svg"), headers);
    ASSERT_EQ(svg.status, 200);
    EXPECT_EQ(svg.Header("Content-Encoding"), encoding::Name(c.svg));
    EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(svg.Header("Content-Security-Policy"), kCsp);
    EXPECT_EQ(svg.Header("Content-Length"), std::to_string(svg.body.size()));
    // Computed over the coded body as received, so it differs from the tag of the stored drawing
    // whenever a coding was applied.
    EXPECT_EQ(svg.Header("ETag"), encoding::StrongTag(svg.body));
    auto [decoded, err] = encoding::Decompress(c.svg, svg.body);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(decoded == kDrawing);
    // The tag of this coding answers 304 for the same request, not for one in another coding.
    std::vector<std::string> again = headers;
    again.push_back("If-None-Match: " + svg.Header("ETag"));
    // Repeats the same Accept-Encoding, so the server picks the same coding and the tag matches.
    EXPECT_EQ(Get(UID("/p/drawing.svg"), again).status, 304);
    // Without Accept-Encoding the answer is the plain drawing. A brotli or gzip tag must not match
    // that, but the identity tag would, so that case is left out.
    if (c.svg != Coding::kIdentity) {
      EXPECT_EQ(Get(UID("/p/drawing.svg"), {"If-None-Match: " + svg.Header("ETag")}).status, 200);
    }
  }
}

TEST_F(ImageEndpoint, FailuresCarryNoValidator) {
  for (const std::string& uid : {std::string("not=base64"), UID("/p/index.md")}) {
    // "*" matches any existing image, so this request would get a 304 if the validator were looked
    // at before the failure.
    auto response = Get(uid, {"If-None-Match: *", "Accept-Encoding: br"});
    EXPECT_EQ(response.status, 500) << uid;
    EXPECT_FALSE(response.HasHeader("ETag")) << uid;
    EXPECT_FALSE(response.HasHeader("Content-Encoding")) << uid;
    EXPECT_EQ(response.body, "") << uid;
  }
}

}  // namespace
}  // namespace morgenfeld::handleimage
