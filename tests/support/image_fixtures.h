// Small images made with libvips for the image tests, and the reading back of what a resize made.
#pragma once

#include <vips/vips.h>
#include <zlib.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log/log.h"

namespace morgenfeld::images::testing {

inline void StartVips() {
  static const bool started = VIPS_INIT("images-test") == 0;
  if (!started) throw std::runtime_error("libvips did not start");
}

// Takes over `image` and writes it with `save` ("pngsave_buffer", ...), options as in vips_call.
template <class... Options>
std::string Encode(VipsImage* image, int (*save)(VipsImage*, void**, size_t*, ...),
                   Options... options) {
  void* buffer = nullptr;
  size_t length = 0;
  const int failed = save(image, &buffer, &length, options..., nullptr);
  g_object_unref(image);
  if (failed != 0) throw std::runtime_error(vips_error_buffer());
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// A picture of `width` x `height` with some detail in it (a gradient), `bands` bands (4: with
// transparency, fully transparent on its left half).
inline VipsImage* Picture(int width, int height, int bands = 3) {
  StartVips();
  VipsImage* xyz = nullptr;
  if (vips_xyz(&xyz, width, height, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  VipsImage* x = nullptr;
  vips_extract_band(xyz, &x, 0, nullptr);
  g_object_unref(xyz);
  VipsImage* scaled = nullptr;
  vips_linear1(x, &scaled, 255.0 / width, 0.0, "uchar", TRUE, nullptr);
  g_object_unref(x);
  VipsImage* out = nullptr;
  if (bands == 4) {
    VipsImage* alpha = nullptr;
    vips_moreeq_const1(scaled, &alpha, 128.0, nullptr);  // 0 left, 255 right
    VipsImage* parts[4] = {scaled, scaled, scaled, alpha};
    vips_bandjoin(parts, &out, 4, nullptr);
    g_object_unref(alpha);
  } else {
    VipsImage* parts[3] = {scaled, scaled, scaled};
    vips_bandjoin(parts, &out, 3, nullptr);
  }
  g_object_unref(scaled);
  VipsImage* srgb = nullptr;
  vips_copy(out, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(out);
  return srgb;
}

inline std::string PNG(int width, int height, int bands = 3) {
  return Encode(Picture(width, height, bands), vips_pngsave_buffer);
}
inline std::string JPEG(int width, int height) {
  return Encode(Picture(width, height), vips_jpegsave_buffer);
}
inline std::string WebP(int width, int height) {
  return Encode(Picture(width, height), vips_webpsave_buffer);
}
inline std::string GIF(int width, int height) {
  return Encode(Picture(width, height), vips_gifsave_buffer);
}

// A GIF of `frames` frames of `width` x `height`.
inline std::string AnimatedGIF(int width, int height, int frames) {
  VipsImage* strip = Picture(width, height * frames);
  vips_image_set_int(strip, "page-height", height);
  return Encode(strip, vips_gifsave_buffer);
}

// The signature and header chunk of a PNG that claims `width` x `height` pixels, the first row's
// data and an end chunk: about a hundred bytes that would decode to gigabytes.
inline std::string ClaimingPNG(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
  };
  // 8-bit RGB, no interlace.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // The first row's bytes only, compressed: far too few for the picture claimed.
  const std::string row(1 + 3 * static_cast<size_t>(width), '\0');
  uLongf packedSize = compressBound(static_cast<uLong>(row.size()));
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
           reinterpret_cast<const Bytef*>(row.data()), static_cast<uLong>(row.size()));
  packed.resize(packedSize);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// A JPEG stored `width` x `height` whose EXIF orientation 6 turns it a quarter: shown as
// `height` x `width`.
inline std::string TurnedJPEG(int width, int height) {
  VipsImage* picture = Picture(width, height);
  vips_image_set_int(picture, VIPS_META_ORIENTATION, 6);
  return Encode(picture, vips_jpegsave_buffer);
}

// A PNG with an animation control chunk after its header chunk, as an animated PNG has.
inline std::string AnimatedPNG(int width, int height) {
  const std::string png = PNG(width, height);
  constexpr size_t kAfterHeader = 8 + 25;
  const std::string control(
      "\0\0\0\x08"
      "acTL"
      "\0\0\0\x02"
      "\0\0\0\0",
      16);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(control.data() + 4), 12);
  const std::string crcBytes{static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                             static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return png.substr(0, kAfterHeader) + control + crcBytes + png.substr(kAfterHeader);
}

// A JPEG of `width` x `height` whose header reads but whose scan data is garbage, so that
// decoding it fails.
inline std::string BrokenJPEG(int width, int height) {
  std::string jpeg = JPEG(width, height);
  const size_t scan = jpeg.find("\xff\xda");
  if (scan == std::string::npos) throw std::runtime_error("no scan in the JPEG");
  for (size_t i = scan + 20; i + 2 < jpeg.size(); ++i) jpeg[i] = i % 2 != 0 ? '\xff' : '\0';
  return jpeg;
}

// The log lines written while it lives (at `level` and above), from any thread.
class LogLines {
 public:
  explicit LogLines(platform::log::Level level = platform::log::Level::Info) {
    platform::log::SetLevel(level);
    platform::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    platform::log::SetSink({});
    platform::log::SetLevel(platform::log::Level::Info);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that contain `needle`.
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What libvips reads back from encoded bytes.
struct Decoded {
  int width = 0;
  int height = 0;
  std::string loader;   // "webpload_buffer", "jpegload_buffer", ...
  double topLeft = -1;  // the first band of the top left pixel
  int pages = 1;        // the frames the file holds
};

inline Decoded Decode(const std::string& bytes) {
  StartVips();
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) throw std::runtime_error(vips_error_buffer());
  Decoded d{image->Xsize, image->Ysize, "", -1, vips_image_get_n_pages(image)};
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) d.loader = loader;
  double* pixel = nullptr;
  int n = 0;
  if (vips_getpoint(image, &pixel, &n, 0, 0, nullptr) == 0) {
    d.topLeft = pixel[0];
    g_free(pixel);
  }
  g_object_unref(image);
  return d;
}

}  // namespace morgenfeld::images::testing
