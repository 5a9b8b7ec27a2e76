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

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";

// The endpoint on a real server over a real WebDAV folder, shared by the suite. The HTTP server
// has no shutdown; it serves on its own thread until the test process ends.
class ImageEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dav = new testsupport::WebDavServer();
    dav->Put("p/cover.png", kPng);
    dav->Put("p/blank.gif", "");
    dav->Put("p/index.md", "# Title\n");
    dav->Put("p/icon.svg", kSvg);
    auto client = std::make_shared<const platform::webdav::Client>(
        platform::webdav::Client::Config{dav->endpoint(), dav->user(), dav->password(), ""});
    auto* mux = new http::ServeMux();
    New(*mux, images::New(filesystem::NewWebDavStore(client)));
    port = testsupport::FreePort();
    auto* server = new http::Server("127.0.0.1:" + std::to_string(port), mux->AsHandler());
    std::thread([server] { server->ListenAndServe(); }).detach();
    ASSERT_TRUE(testsupport::WaitForPort(port, milliseconds(10000)));
  }
  static void TearDownTestSuite() {
    delete dav;
    dav = nullptr;
  }

  static testsupport::HttpResponse Get(const std::string& uid) {
    return testsupport::Request(port, "GET", "/images/" + uid);
  }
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
    EXPECT_EQ(
        response.Header("Content-Security-Policy"),
        c.path.ends_with(".svg") ? "default-src 'none'; style-src 'unsafe-inline'; sandbox" : "")
        << c.path;
  }
}

TEST_F(ImageEndpoint, AnswersEveryFailureWithAnEmpty500AndOneLogLine) {
  std::mutex mutex;
  std::vector<std::string> lines;
  mlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("error wile serving image") != std::string_view::npos) lines.emplace_back(line);
  });
  const std::string uids[] = {"not=base64", UID("/p/index.md"), UID("/p/missing.png"),
                              UID("/p/../p/cover.png")};
  for (const auto& uid : uids) {
    auto response = Get(uid);
    EXPECT_EQ(response.status, 500) << uid;
    EXPECT_EQ(response.body, "") << uid;
    EXPECT_FALSE(response.HasHeader("Content-Type")) << uid;
  }
  mlog::SetSink({});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            " ERROR error wile serving image err=\"could not get path: illegal "
                            "base64 data at input byte 3\" uid=\"not=base64\"\n"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" err=\"not an image\" uid=" + uids[1]));
  EXPECT_THAT(lines[2],
              ::testing::HasSubstr(" err=\"image file info could not be fetched\" uid=" + uids[2]));
  EXPECT_THAT(lines[3], ::testing::HasSubstr(" err=\"could not get path: "));
}

}  // namespace
}  // namespace morgenfeld::handleimage
