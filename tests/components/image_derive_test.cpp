/*
 * Checks how an image request becomes a picture: VariantOf reads width and coding from the
 * request, Offered limits the widths, Resize makes the form or marks the original as the answer,
 * and RunOnWorker moves that work to another thread. Results are decoded again, so the tests judge
 * real pixels and coding instead of trusting the returned fields. SizeOf and StripMetadata are
 * tested on bytes directly. The sample pictures are made in code by the testing helpers, apart
 * from the stored regression inputs.
 */
#include "internal/components/images/derive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "internal/components/images/metadata.h"
#include "internal/platform/task/task.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/regressions.h"

namespace morgenfeld::images {
namespace {

using testing::Decode;

// It claims to be 4000 wide, so a resize to 480 is not skipped for want of width but because of
// the format.
const std::string kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"4000\"></svg>";

TEST(ImageResize, MakesTheWidthAndCodingAskedFor) {
  // `height` is what the original's proportions give at the width asked for, and `loader` is the
  // libvips loader that recognises the result, which tells its real coding.
  struct Case {
    const char* name;
    std::string original;
    Variant variant;
    int height;
    const char* loader;
  };
  // 2000x1000 at width 480 gives height 240. The turned JPEG is stored as 1200x800 but shown as
  // 800x1200, so width 480 gives 480 * 1200 / 800 = 720. An original exactly as wide as asked is
  // still encoded anew. AVIF shows up under the HEIF loader, which libvips uses for both.
  const Case cases[] = {
      {"PNG to WebP", testing::PNG(2000, 1000), {480, Format::webp}, 240, "webpload_buffer"},
      {"PNG to JPEG", testing::PNG(2000, 1000), {960, Format::jpeg}, 480, "jpegload_buffer"},
      {"PNG to AVIF", testing::PNG(2000, 1000), {480, Format::avif}, 240, "heifload_buffer"},
      {"JPEG to WebP", testing::JPEG(3200, 2400), {1600, Format::webp}, 1200, "webpload_buffer"},
      {"JPEG to JPEG", testing::JPEG(1200, 800), {480, Format::jpeg}, 320, "jpegload_buffer"},
      {"WebP to JPEG", testing::WebP(1000, 500), {960, Format::jpeg}, 480, "jpegload_buffer"},
      {"one-frame GIF", testing::GIF(1000, 1000), {480, Format::webp}, 480, "webpload_buffer"},
      {"as wide as asked", testing::PNG(960, 400), {960, Format::webp}, 400, "webpload_buffer"},
      {"JPEG turned upright",
       testing::TurnedJPEG(1200, 800),
       {480, Format::jpeg},
       720,
       "jpegload_buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resized, err] = Resize(c.original, c.variant);
    ASSERT_FALSE(err) << err.Message();
    // Must hold before decoding, since a result marked `original` carries no bytes.
    ASSERT_FALSE(resized.original);
    const testing::Decoded d = Decode(resized.bytes);
    EXPECT_EQ(d.width, c.variant.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.loader, c.loader);
  }
}

// Nothing here is an error: the result says `original` and has no bytes, even for text or empty
// input.
TEST(ImageResize, LeavesAlone) {
  struct Case {
    const char* name;
    std::string original;
    int width;
  };
  // The turned JPEG is stored 1200 wide but is only 800 wide when upright. The upright width
  // decides, so 960 would enlarge it. The animated ones are wide enough, but a resize would have
  // to keep their frames.
  const Case cases[] = {
      {"narrower than asked", testing::JPEG(700, 400), 960},
      {"animated GIF", testing::AnimatedGIF(1000, 600, 3), 480},
      {"animated PNG", testing::AnimatedPNG(1000, 600), 480},
      {"upright narrower than asked", testing::TurnedJPEG(1200, 800), 960},
      {"SVG", kSvg, 480},
      {"not an image", "plain text, no picture", 480},
      {"empty", "", 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resized, err] = Resize(c.original, {c.width, Format::webp});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(resized.original);
    EXPECT_TRUE(resized.bytes.empty());
  }
}

TEST(ImageResize, TransparencyBecomesWhiteInJPEG) {
  // The left half of the picture is fully transparent: black pixels that are not to be seen.
  auto [resized, err] = Resize(testing::PNG(1000, 500, 4), {480, Format::jpeg});
  ASSERT_FALSE(err) << err.Message();
  const testing::Decoded d = Decode(resized.bytes);
  EXPECT_EQ(d.loader, "jpegload_buffer");
  // JPEG has no transparency, so the hidden pixels must be blended onto white. The margin below
  // 255 allows for lossy coding; black showing through would be near 0.
  EXPECT_GT(d.topLeft, 240);
}

TEST(ImageResize, RefusesAnImageOverThePixelLimitBeforeDecoding) {
  // The header claims 100 million pixels in a file of under 200 bytes, so a check on file size
  // would not catch it.
  const std::string bomb = testing::ClaimingPNG(10000, 10000);
  ASSERT_LT(bomb.size(), 200u);
  // SizeOf still reports the size: the pixel limit belongs to Resize.
  auto [size, sizeErr] = SizeOf(bomb);
  ASSERT_FALSE(sizeErr) << sizeErr.Message();
  EXPECT_EQ(size.width, 10000);
  EXPECT_EQ(size.height, 10000);
  for (Format f : {Format::webp, Format::jpeg}) {
    auto [resized, err] = Resize(bomb, {480, f});
    EXPECT_EQ(err, ErrTooLarge);
  }
  // At the limit the image is decoded (its missing rows as a truncated file's are) and resized.
  auto [resized, err] = Resize(testing::ClaimingPNG(10000, 5000), {480, Format::webp});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Decode(resized.bytes).width, 480);
}

TEST(ImageResize, WorkerGivesWhatTheCallerWouldMake) {
  const std::string png = testing::PNG(2000, 1000);
  // A Result needs a value or an error from the start; the worker overwrites this one.
  platform::errors::Result<Resized> onWorker{Resized{}};
  std::thread::id ranOn;
  platform::task::Event done;
  // The lambda writes to this test's locals by reference, so the test must not go on before `done`
  // is notified. Notify comes last for the same reason: both results are written by then.
  RunOnWorker([&] {
    onWorker = Resize(png, {960, Format::webp});
    ranOn = std::this_thread::get_id();
    done.Notify();
  });
  done.Wait();
  ASSERT_FALSE(onWorker.error());
  EXPECT_EQ(Decode(onWorker.value().bytes).width, 960);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // The pool has started by now and holds four threads at most.
  EXPECT_GE(WorkerCount(), 1u);
  EXPECT_LE(WorkerCount(), 4u);
}

TEST(ImageSize, ReadsTheHeaderOfTheFourFormats) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  // Sizes are those of the upright picture, so the turned 64x48 JPEG reads as 48x64.
  const Case cases[] = {
      {"PNG", testing::PNG(31, 17), 31, 17},
      {"JPEG", testing::JPEG(64, 48), 64, 48},
      {"WebP", testing::WebP(20, 10), 20, 10},
      {"GIF, first frame", testing::AnimatedGIF(12, 8, 2), 12, 8},
      {"JPEG, upright", testing::TurnedJPEG(64, 48), 48, 64},
      {"animated PNG", testing::AnimatedPNG(30, 20), 30, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [size, err] = SizeOf(c.bytes);
    ASSERT_FALSE(err);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
  EXPECT_EQ(SizeOf(kSvg).error(), ErrUnreadable);
  EXPECT_EQ(SizeOf("").error(), ErrUnreadable);
  // Twelve bytes hold the PNG signature and the first chunk's length; the width only starts at
  // byte 16.
  EXPECT_EQ(SizeOf(testing::PNG(31, 17).substr(0, 12)).error(), ErrUnreadable);
}

TEST(ImageVariant, FromWidthCodingAndAccept) {
  // An empty `width` means that VariantOf must refuse the request, and `format` and `named` are
  // then not compared. `named` tells whether the coding came from `f` or was chosen from the
  // Accept header.
  struct Case {
    const char* w;
    const char* f;
    const char* accept;
    std::optional<int> width;
    Format format;
    bool named;
  };
  // A coding named in `f` wins over Accept and must be in lower case, while Accept matches in any
  // case. Without `f`, AVIF goes before WebP, and JPEG is left when neither is accepted. A weight
  // of 0 refuses a coding, as in "image/avif;q=0,image/webp", which gives WebP. Widths run from 1
  // to 50000000 in bare digits: no sign, blank or leading zero. The last case would not fit a
  // 32-bit int.
  const Case cases[] = {
      {"480", "", "image/avif,image/webp,*/*;q=0.8", 480, Format::avif, false},
      {"960", "", "IMAGE/WEBP", 960, Format::webp, false},
      {"1600", "", "image/webp;q=0.5", 1600, Format::webp, false},
      {"480", "", "image/webp ; q=0", 480, Format::jpeg, false},
      {"480", "", "image/webp;q=0.000", 480, Format::jpeg, false},
      {"480", "", "image/avif,image/*,*/*", 480, Format::avif, false},
      {"480", "", "image/avif;q=0,image/webp", 480, Format::webp, false},
      {"480", "avif", "", 480, Format::avif, true},
      {"480", "", "", 480, Format::jpeg, false},
      {"480", "", "image/webpx", 480, Format::jpeg, false},
      {"500", "", "image/webp", 500, Format::webp, false},
      {"1200", "jpeg", "image/webp", 1200, Format::jpeg, true},
      {"720", "webp", "", 720, Format::webp, true},
      {"50000000", "", "image/webp", 50'000'000, Format::webp, false},
      {"480", "png", "image/webp", std::nullopt, Format::webp, false},
      {"480", "JPEG", "image/webp", std::nullopt, Format::webp, false},
      {"0", "", "image/webp", std::nullopt, Format::webp, false},
      {"50000001", "", "image/webp", std::nullopt, Format::webp, false},
      {"-480", "", "image/webp", std::nullopt, Format::webp, false},
      {"0480", "", "image/webp", std::nullopt, Format::webp, false},
      {"+480", "", "image/webp", std::nullopt, Format::webp, false},
      {"480 ", "", "image/webp", std::nullopt, Format::webp, false},
      {"", "", "image/webp", std::nullopt, Format::webp, false},
      {"4800000000000", "", "image/webp", std::nullopt, Format::webp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.w) + " / " + c.f + " / " + c.accept);
    const std::optional<Variant> v = VariantOf(c.w, c.f, c.accept);
    ASSERT_EQ(v.has_value(), c.width.has_value());
    // Both sides agree on a refusal, so there is nothing more to compare.
    if (!v) continue;
    EXPECT_EQ(v->width, *c.width);
    EXPECT_EQ(v->format, c.format);
    EXPECT_EQ(v->named, c.named);
  }
  EXPECT_EQ(NameOf({480, Format::webp}), "480:webp");
  EXPECT_EQ(NameOf({1600, Format::jpeg}), "1600:jpeg");
  // A default variant has no width or coding to name and gets a fixed word instead.
  EXPECT_EQ(NameOf({}), "clean");
}

TEST(ImageVariant, OfferedAtAFewWidthsOnly) {
  struct Case {
    int width;
    int original;
    bool offered;
  };
  // Besides a few fixed widths, only the original's own width is offered. So 720 is good for an
  // original 720 wide but not for one 4000 wide, although VariantOf reads both alike. This keeps
  // the number of forms per image small.
  const Case cases[] = {
      {480, 4000, true},   {960, 4000, true}, {1600, 4000, true}, {1200, 4000, true},
      {4000, 4000, true},  {720, 720, true},  {720, 4000, false}, {3999, 4000, false},
      {4001, 4000, false}, {481, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " of " + std::to_string(c.original));
    EXPECT_EQ(Offered(c.width, c.original), c.offered);
  }
}

// The version is ten lower-case hex digits, the same for the same text, and differs when the part
// on either side of the slash changes.
TEST(ImageVersion, ShortAndFollowsTheFile) {
  const std::string v = ShortVersion("1700000000.0/51234");
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
  EXPECT_EQ(ShortVersion("1700000000.0/51234"), v);
  EXPECT_NE(ShortVersion("1700000000.0/51235"), v);
  EXPECT_NE(ShortVersion("1700000001.0/51234"), v);
}

// A JPEG segment of type `marker` holding `data`.
std::string Segment(char marker, std::string_view data) {
  // The length field counts its own two bytes but not the marker, and is written high byte first:
  // ten bytes of data give 12, stored as 00 0c. Data can thus be 65533 bytes at most.
  const size_t length = data.size() + 2;
  return std::string{'\xff', marker, static_cast<char>(length >> 8), static_cast<char>(length)} +
         std::string(data);
}

TEST(ImageMetadata, NothingIsLeftToRemove) {
  const std::string jpeg = testing::JPEG(64, 48);
  // The EXIF block libvips writes, with a description.
  VipsImage* described = testing::Picture(64, 48);
  vips_image_set_string(described, "exif-ifd0-ImageDescription", "secret");
  const std::string withExif = testing::Encode(described, vips_jpegsave_buffer);
  const size_t app1 = withExif.find("\xff\xe1");
  ASSERT_NE(app1, std::string::npos);
  // The casts to unsigned char keep bytes from 0x80 up from turning negative before the shift.
  const size_t length = static_cast<unsigned char>(withExif[app1 + 2]) << 8 |
                        static_cast<unsigned char>(withExif[app1 + 3]);
  // The two added bytes are the marker, which the length leaves out.
  const std::string exif = withExif.substr(app1, 2 + length);
  // Without this, a block that never held the word would let the later search for it pass for
  // nothing.
  ASSERT_NE(exif.find("secret"), std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // New segments go in right after the two-byte start marker, which must stay first in the file.
  const Case cases[] = {
      // libexiv2 rewrites the first segment of a kind: the second shows in the next pass.
      {"two comments", jpeg.substr(0, 2) + Segment('\xfe', "secret one") +
                           Segment('\xfe', "secret two") + jpeg.substr(2)},
      {"two EXIF blocks", jpeg.substr(0, 2) + exif + exif + jpeg.substr(2)},
      {"a second picture after the end", jpeg + jpeg.substr(0, 2) + Segment('\xfe', "secret")},
      // A thumbnail's scan and end inside a segment are not the picture's.
      {"an end inside a segment",
       jpeg.substr(0, 2) + Segment('\xef', "\xff\xda\xff\xd9") + jpeg.substr(2) + "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stripped, err] = StripMetadata(c.bytes);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(stripped.unchanged);
    EXPECT_EQ(stripped.bytes.find("secret"), std::string::npos);
    // A second pass must find nothing more to do; this shows a leftover that a search for one word
    // would miss.
    EXPECT_TRUE(StripMetadata(stripped.bytes).value().unchanged);
    EXPECT_EQ(Decode(stripped.bytes).width, 64);
  }
  // Stored inputs may be refused or found unchanged. Only when something was removed must the
  // result hold up in a second pass.
  for (const auto& [name, bytes] : fuzz::RegressionInputs("image_metadata")) {
    auto [stripped, err] = StripMetadata(bytes);
    if (!err && !stripped.unchanged) {
      EXPECT_TRUE(StripMetadata(stripped.bytes).value().unchanged) << name;
    }
  }
  // A picture that says nothing but its pixels is sent as it is.
  auto [bare, err] = StripMetadata(testing::PNG(32, 16));
  ASSERT_FALSE(err);
  EXPECT_TRUE(bare.unchanged);
  // A bare GIF signature is refused as invalid input, not passed on as unchanged.
  EXPECT_EQ(StripMetadata("GIF89a").error().code(), platform::errors::Code::kInvalidInput);
}

}  // namespace
}  // namespace morgenfeld::images
