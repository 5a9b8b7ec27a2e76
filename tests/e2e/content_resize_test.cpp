// Content mode's smaller forms of images over the real binary, a real WebDAV store with the sample
// content and a real Redis (or none): private folders and files at any depth answer 404 as a
// missing image does, an image that cannot be resized answers its original and is logged once,
// and a site without a cache makes each form once however many ask for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/burst.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
namespace fixtures = images::testing;

SiteOptions ContentOptions(bool valkey = true) {
  SiteOptions options;
  options.valkey = valkey;
  options.env = {{"SITE_MODE", "content"}, {"LOG_LEVEL", "debug"}};
  return options;
}

int Lines(const SiteStack& site, const std::string& needle) {
  int n = 0;
  for (const std::string& line : site.LogLines()) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(ContentResize, PrivateFoldersAndFilesAtAnyDepthAnswer404) {
  SiteStack site(ContentOptions());
  const std::string png = fixtures::PNG(1000, 500);
  const char* hidden[] = {"/kueste/_privat/foto.png",     "/kueste/.versteckt/foto.png",
                          "/kueste/bilder/_alt/foto.png", "/kueste/bilder/_foto.png",
                          "/kueste/bilder/.foto.png",     "/_drafts/foto.png"};
  for (const char* path : hidden) site.webdav().Put(path + 1, png);
  site.webdav().Put("kueste/bilder/foto.png", png);

  const ts::HttpResponse published = site.Get(ImageAddress("/kueste/bilder/foto.png"));
  ASSERT_EQ(published.status, 200) << site.Log();
  EXPECT_EQ(published.body, png);
  for (const char* path : hidden) {
    for (const char* query : {"", "?w=480"}) {
      SCOPED_TRACE(std::string(path) + query);
      const ts::HttpResponse r = site.Get(ImageAddress(path) + query, {"Accept: image/webp"});
      EXPECT_EQ(r.status, 404);
      EXPECT_NE(r.body.find("Seite nicht gefunden"), std::string::npos) << r.body;
      EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=45");
    }
  }
  // The page around them is published as before.
  EXPECT_EQ(site.Get("/de/kueste").status, 200);
}

TEST(ContentResize, AnImageThatCannotBeResizedAnswersItsOriginalLoggedOnce) {
  SiteStack site(ContentOptions());
  const std::string bomb = fixtures::ClaimingPNG(10000, 6000);
  const std::string broken = fixtures::BrokenJPEG(2000, 1000);
  site.webdav().Put("kueste/bilder/riesig.png", bomb);
  site.webdav().Put("kueste/bilder/kaputt.jpg", broken);
  struct Case {
    const char* path;
    const std::string& bytes;
    const char* type;
  };
  for (const Case& c : {Case{"/kueste/bilder/riesig.png", bomb, "image/png"},
                        Case{"/kueste/bilder/kaputt.jpg", broken, "image/jpeg"}}) {
    SCOPED_TRACE(c.path);
    // The original goes out without what its writer said beside the pixels, which takes no
    // decoding: the claimed pixels are no obstacle.
    const ts::HttpResponse original = site.Get(ImageAddress(c.path));
    ASSERT_EQ(original.status, 200) << site.Log();
    EXPECT_LE(original.body.size(), c.bytes.size());
    for (const char* query : {"?w=960", "?w=960", "?w=480", "?w=1600"}) {
      const ts::HttpResponse r = site.Get(ImageAddress(c.path) + query, {"Accept: image/webp"});
      ASSERT_EQ(r.status, 200) << site.Log();
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_EQ(r.body, original.body);
    }
    EXPECT_EQ(Lines(site, std::string("image served as it is path=") + c.path), 1) << site.Log();
  }
  EXPECT_EQ(Lines(site, "error while serving image"), 0) << site.Log();
}

TEST(ContentResize, WithoutACacheIdenticalRequestsCostOneResize) {
  SiteStack site(ContentOptions(false));
  site.webdav().Put("kueste/bilder/gross.jpg", fixtures::JPEG(3000, 2000));
  const std::string target = ImageAddress("/kueste/bilder/gross.jpg") + "?w=1600";
  const std::vector<std::string> targets(40, target);
  std::vector<ts::HttpResponse> answers = Burst(site.port(), targets, {"Accept: image/webp"}, 30s);
  for (int i = 0; i < 20; ++i) answers.push_back(site.Get(target, {"Accept: image/webp"}));
  for (const ts::HttpResponse& r : answers) {
    ASSERT_EQ(r.status, 200) << site.Log();
    EXPECT_EQ(r.Header("Content-Type"), "image/webp");
    EXPECT_EQ(r.body, answers.front().body);
  }
  EXPECT_EQ(fixtures::Decode(answers.front().body).width, 1600);
  EXPECT_EQ(Lines(site, "image resized path=/kueste/bilder/gross.jpg variant=1600:webp"), 1)
      << site.Log();
}

}  // namespace
}  // namespace morgenfeld::e2e
