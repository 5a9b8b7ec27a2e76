// Content mode's responsive images over the real binary, a real WebDAV store with the sample
// content and a real Redis: the markup of the tiles, the forms they name, their versioned
// addresses and what the served files say beside their pixels (read by exiftool).
#include <gtest/gtest.h>
#include <stdio.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/components/images/images.h"
#include "tests/support/burst.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace fixtures = images::testing;
namespace ts = testsupport;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

SiteOptions ContentOptions() {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"WATCH_PERIOD", "1s"}};
  return options;
}

// The value of the attribute `name` of the first image element of `html`, as a browser reads
// it ("&amp;" unescaped).
std::string FirstAttribute(const std::string& html, const std::string& name) {
  const size_t img = html.find("<img ");
  if (img == std::string::npos) return "";
  const std::string key = " " + name + "=\"";
  const size_t start = html.find(key, img);
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  std::string value = html.substr(from, html.find('"', from) - from);
  for (size_t at = value.find("&amp;"); at != std::string::npos; at = value.find("&amp;", at + 1)) {
    value.replace(at, 5, "&");
  }
  return value;
}

// `src` without its width: "/de/images/UID?v=...".
std::string Unsized(const std::string& src) { return src.substr(0, src.find("&w=")); }

// Whether `done` holds within `limit`, asked every 100 ms.
bool Within(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A file of its own for the test's exiftool runs, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/content-images-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What exiftool reads of `bytes`, tag by tag ("[GPS] GPSLatitude : 52.5"), values as numbers.
std::string Exif(const std::string& bytes) {
  TempFile file(bytes);
  const std::string command = "exiftool -a -G1 -s -n " + file.path() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// `bytes` with the tags `arguments` (exiftool's own notation) written into them.
std::string Tagged(const std::string& bytes, const std::string& arguments) {
  TempFile file(bytes);
  const std::string command =
      "exiftool -q -overwrite_original " + arguments + " " + file.path() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("exiftool failed: " + command);
  std::ifstream in(file.path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A picture with the sRGB profile of libvips embedded, as a camera embeds its own.
std::string ProfiledJPEG(int width, int height) {
  VipsImage* picture = fixtures::Picture(width, height);
  VipsImage* profiled = nullptr;
  if (vips_icc_transform(picture, &profiled, "srgb", nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  g_object_unref(picture);
  return fixtures::Encode(profiled, vips_jpegsave_buffer);
}

// The value of the tag `tag` ("Orientation") in exiftool's output, or empty.
std::string Tag(const std::string& exif, const std::string& tag) {
  const size_t at = exif.find(" " + tag + " ");
  if (at == std::string::npos) return "";
  const size_t colon = exif.find(": ", at);
  return exif.substr(colon + 2, exif.find('\n', colon) - colon - 2);
}

TEST(ContentImages, TilesOfferFormsUpToTheOriginalThatAreMadeOnceAndKept) {
  SiteStack site(ContentOptions());
  const testsupport::HttpResponse home = site.Get("/de/");
  ASSERT_EQ(home.status, 200) << site.Log();
  const std::string src = FirstAttribute(home.body, "src");
  ASSERT_EQ(src.rfind("/de/images/", 0), 0u) << home.body;
  const std::string base = Unsized(src);
  ASSERT_NE(base.find("?v="), std::string::npos) << src;
  // The sample covers are 720 x 405: one smaller form and one as wide, never the original.
  EXPECT_EQ(src, base + "&w=720");
  EXPECT_EQ(FirstAttribute(home.body, "srcset"), base + "&w=480 480w, " + base + "&w=720 720w");
  EXPECT_EQ(FirstAttribute(home.body, "sizes"), "(min-width: 48rem) 50vw, 100vw");
  EXPECT_EQ(FirstAttribute(home.body, "width"), "720");
  EXPECT_EQ(FirstAttribute(home.body, "height"), "405");
  EXPECT_NE(home.body.find(R"(alt="" fetchpriority="high")"), std::string::npos);
  EXPECT_NE(home.body.find(R"(loading="lazy")"), std::string::npos);

  struct Case {
    std::string query;
    const char* accept;
    const char* type;
    int width;
  };
  const Case cases[] = {
      {"&w=480", "image/webp,*/*", "image/webp", 480},
      {"&w=480", "image/png,*/*", "image/jpeg", 480},
      {"&w=720", "image/avif,image/webp,*/*", "image/avif", 720},
      {"&w=720", "", "image/jpeg", 720},
  };
  std::vector<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.accept);
    const testsupport::HttpResponse r =
        site.Get(base + c.query, {std::string("Accept: ") + c.accept});
    ASSERT_EQ(r.status, 200) << site.Log();
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_NE(r.Header("Vary").find("Accept"), std::string::npos);
    EXPECT_EQ(r.Header("Cache-Control"), kImmutable);
    EXPECT_EQ(fixtures::Decode(r.body).width, c.width);
    tags.push_back(r.Header("ETag"));
  }
  EXPECT_NE(tags[0], tags[1]);

  // The forms are kept beside the original.
  const std::string keys = site.redis()->Cli({"KEYS", "webdav:derived:*"});
  EXPECT_NE(keys.find("webdav:derived:/"), std::string::npos) << keys;

  // A width above the original's, or one never offered, gets the original.
  const testsupport::HttpResponse original = site.Get(base);
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(original.Header("Content-Type"), "image/png");
  EXPECT_EQ(original.Header("Cache-Control"), kImmutable);
  for (const char* query : {"&w=960", "&w=1600", "&w=123", "&w=719"}) {
    SCOPED_TRACE(query);
    const testsupport::HttpResponse r = site.Get(base + query, {"Accept: image/webp"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, original.body);
  }
  // A revalidating browser gets 304 for the form it holds.
  const testsupport::HttpResponse again =
      site.Get(base + "&w=480", {"Accept: image/webp", "If-None-Match: " + tags[0]});
  EXPECT_EQ(again.status, 304);
}

TEST(ContentImages, OnlyTheCurrentVersionIsKeptForGoodAndAChangeShowsInThePage) {
  SiteStack site(ContentOptions());
  const std::string src = FirstAttribute(site.Get("/de/").body, "src");
  const std::string base = Unsized(src);
  const std::string plain = base.substr(0, base.find('?'));
  const std::string shortLived = site.Get(plain).Header("Cache-Control");
  EXPECT_NE(shortLived, kImmutable);
  struct Case {
    std::string target;
    bool immutable;
  };
  const Case cases[] = {
      {base, true},
      {base + "&w=480", true},
      {plain + "?w=480", false},
      {plain + "?v=0000000000&w=480", false},
      {plain + "?v=" + base.substr(base.find("?v=") + 3) + "&v=1&w=480", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const testsupport::HttpResponse r = site.Get(c.target, {"Accept: image/webp"});
    ASSERT_EQ(r.status, 200) << site.Log();
    EXPECT_EQ(r.Header("Cache-Control"), c.immutable ? std::string(kImmutable) : shortLived);
  }

  // The shared image is a JPEG whatever the reader takes, so its answer does not vary by it.
  const testsupport::HttpResponse page = site.Get("/de/kueste");
  const size_t og = page.body.find(R"(<meta property="og:image" content=")");
  ASSERT_NE(og, std::string::npos) << page.body;
  std::string share = page.body.substr(og + 35, page.body.find('"', og + 35) - og - 35);
  for (size_t at = share.find("&amp;"); at != std::string::npos; at = share.find("&amp;")) {
    share.replace(at, 5, "&");
  }
  ASSERT_NE(share.find("&w=720&f=jpeg"), std::string::npos) << share;
  const std::string path = share.substr(share.find("/de/images/"));
  const testsupport::HttpResponse shared = site.Get(path, {"Accept: image/webp"});
  ASSERT_EQ(shared.status, 200);
  EXPECT_EQ(shared.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(shared.Header("Vary").find("Accept,"), std::string::npos) << shared.Header("Vary");
  EXPECT_EQ(shared.Header("Cache-Control"), kImmutable);

  // Another image under the same name is another version, in the page and in its answers.
  const std::string uid = plain.substr(plain.rfind('/') + 1);
  auto [storePath, err] = images::PathFromUID(uid);
  ASSERT_FALSE(err);
  site.webdav().Put(storePath.substr(1), fixtures::PNG(800, 450));
  std::string changed;
  EXPECT_TRUE(Within(10s, [&] {
    changed = Unsized(FirstAttribute(site.Get("/de/").body, "src"));
    return changed != base;
  }));
  EXPECT_EQ(changed.rfind(plain + "?v=", 0), 0u) << changed;
  EXPECT_EQ(site.Get(base + "&w=480", {"Accept: image/webp"}).Header("Cache-Control"), shortLived);
  const testsupport::HttpResponse fresh = site.Get(changed + "&w=800", {"Accept: image/webp"});
  EXPECT_EQ(fresh.Header("Cache-Control"), kImmutable);
  EXPECT_EQ(fixtures::Decode(fresh.body).width, 800);
}

TEST(ContentImages, ServedFilesSayNothingButTheirOrientationAndColours) {
  SiteStack site(ContentOptions());
  const std::string secrets =
      "-GPSLatitude=52.5 -GPSLatitudeRef=N -GPSLongitude=8.1 -GPSLongitudeRef=E -Make=Secretphone "
      "-Model=secret -Artist=secret -XMP:Creator=secret -Comment=secret";
  struct Fixture {
    const char* name;
    std::string bytes;
    int uprightWidth;
    bool profile;
  };
  const Fixture fixtures[] = {
      {"phone.jpg",
       Tagged(ProfiledJPEG(2000, 1500), secrets + " -IPTC:Keywords=secret -Orientation#=6"), 1500,
       true},
      {"screen.png", Tagged(fixtures::PNG(1800, 900), secrets + " -PNG:Author=secret"), 1800,
       false},
      {"turned.png", Tagged(fixtures::PNG(900, 1800), secrets + " -Orientation#=6"), 1800, false},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    // The fixtures say what the served files must not.
    const std::string source = Exif(f.bytes);
    ASSERT_NE(source.find("[GPS]"), std::string::npos) << source;
    ASSERT_NE(source.find("secret"), std::string::npos) << source;
    site.webdav().Put(std::string("kueste/") + f.name, f.bytes);
    const std::string address = ImageAddress(std::string("/kueste/") + f.name);
    struct Form {
      std::string query;
      int width;  // 0: the original's
    };
    const Form forms[] = {{"", 0},
                          {"?w=480", 480},
                          {"?w=960", 960},
                          {"?w=1600", 1600},
                          {"?w=1200&f=jpeg", 1200},
                          {"?w=" + std::to_string(f.uprightWidth), f.uprightWidth}};
    for (const Form& form : forms) {
      for (const char* accept : {"image/avif,image/webp,*/*", "image/webp,*/*", "image/jpeg"}) {
        SCOPED_TRACE(form.query + " " + accept);
        const testsupport::HttpResponse r =
            site.Get(address + form.query, {std::string("Accept: ") + accept});
        ASSERT_EQ(r.status, 200) << site.Log();
        const std::string exif = Exif(r.body);
        for (const char* leak : {"[GPS]", "[XMP", "[IPTC]", "[ExifIFD]", "[IFD1]", "secret",
                                 "Secretphone", "Author", "Comment"}) {
          EXPECT_EQ(exif.find(leak), std::string::npos) << leak << "\n" << exif;
        }
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
        // Upright: the pixels turned, or the tag that turns them kept as the only EXIF. A form
        // wider than the original is the original.
        const fixtures::Decoded d = fixtures::Decode(r.body);
        const std::string orientation = Tag(exif, "Orientation");
        const bool turns = orientation >= "5" && orientation <= "8";
        const int want = form.width == 0 ? f.uprightWidth : std::min(form.width, f.uprightWidth);
        EXPECT_EQ(turns ? d.height : d.width, want) << exif;
        // AVIF carries no profile: its colours are turned into sRGB.
        const bool avif = exif.find("FileType                        : AVIF") != std::string::npos;
        EXPECT_EQ(exif.find("[ICC") != std::string::npos, f.profile && !avif) << exif;
      }
    }
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
