// Content mode's responsive images over the real binary, a real WebDAV store with the sample
// content and a real Redis: the markup of the tiles and the smaller forms they name.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

// The value of the attribute `name` of the first image element of `html`.
std::string FirstAttribute(const std::string& html, const std::string& name) {
  const size_t img = html.find("<img ");
  if (img == std::string::npos) return "";
  const std::string key = " " + name + "=\"";
  const size_t start = html.find(key, img);
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  return html.substr(from, html.find('"', from) - from);
}

int WidthOf(const std::string& bytes) {
  static const bool started = VIPS_INIT("content-images-test") == 0;
  if (!started) return -1;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) return -1;
  const int width = image->Xsize;
  g_object_unref(image);
  return width;
}

TEST(ContentImages, TilesOfferSmallerFormsThatAreMadeOnceAndKept) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}};
  SiteStack site(options);
  const testsupport::HttpResponse home = site.Get("/de/");
  ASSERT_EQ(home.status, 200) << site.Log();
  const std::string src = FirstAttribute(home.body, "src");
  ASSERT_EQ(src.rfind("/de/images/", 0), 0u) << home.body;
  // The sample covers are 720 x 405: one smaller form below them.
  EXPECT_EQ(FirstAttribute(home.body, "srcset"), src + "?w=480 480w, " + src + " 720w");
  EXPECT_EQ(FirstAttribute(home.body, "sizes"), "(min-width: 48rem) 50vw, 100vw");
  EXPECT_EQ(FirstAttribute(home.body, "width"), "720");
  EXPECT_EQ(FirstAttribute(home.body, "height"), "405");
  EXPECT_NE(home.body.find(R"(fetchpriority="high")"), std::string::npos);
  EXPECT_NE(home.body.find(R"(loading="lazy")"), std::string::npos);

  const testsupport::HttpResponse webp = site.Get(src + "?w=480", {"Accept: image/webp,*/*"});
  ASSERT_EQ(webp.status, 200) << site.Log();
  EXPECT_EQ(webp.Header("Content-Type"), "image/webp");
  EXPECT_NE(webp.Header("Vary").find("Accept"), std::string::npos);
  EXPECT_EQ(WidthOf(webp.body), 480);

  const testsupport::HttpResponse jpeg = site.Get(src + "?w=480", {"Accept: image/png,*/*"});
  ASSERT_EQ(jpeg.status, 200);
  EXPECT_EQ(jpeg.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(WidthOf(jpeg.body), 480);
  EXPECT_NE(jpeg.Header("ETag"), webp.Header("ETag"));

  // Both forms are kept beside the original.
  const std::string keys = site.redis()->Cli({"KEYS", "webdav:derived:*"});
  EXPECT_NE(keys.find("webdav:derived:/"), std::string::npos) << keys;

  // A width at or above the original's, or one never offered, gets the original.
  const testsupport::HttpResponse original = site.Get(src);
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(original.Header("Content-Type"), "image/png");
  for (const char* query : {"?w=960", "?w=1600", "?w=123"}) {
    SCOPED_TRACE(query);
    const testsupport::HttpResponse r = site.Get(src + query, {"Accept: image/webp"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, original.body);
  }
  // A revalidating browser gets 304 for the form it holds.
  const testsupport::HttpResponse again =
      site.Get(src + "?w=480", {"Accept: image/webp", "If-None-Match: " + webp.Header("ETag")});
  EXPECT_EQ(again.status, 304);
}

TEST(ContentImages, MarkdownImagesAreSizedForTheText) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}};
  SiteStack site(options);
  const testsupport::HttpResponse page = site.Get("/en/kueste");
  ASSERT_EQ(page.status, 200) << site.Log();
  const size_t body = page.body.find("The beach in the evening");
  ASSERT_NE(body, std::string::npos) << page.body;
  const std::string img = page.body.substr(page.body.rfind("<img ", body));
  EXPECT_EQ(FirstAttribute(img, "sizes"), "(min-width: 40rem) 36rem, calc(100vw - 2.5rem)");
  EXPECT_EQ(FirstAttribute(img, "loading"), "lazy");
  EXPECT_FALSE(FirstAttribute(img, "width").empty());
  EXPECT_FALSE(FirstAttribute(img, "height").empty());
  EXPECT_EQ(FirstAttribute(img, "src").rfind("/en/images/", 0), 0u);
}

}  // namespace
}  // namespace morgenfeld::e2e
