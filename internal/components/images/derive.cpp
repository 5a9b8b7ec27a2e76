#include "internal/components/images/derive.h"

#include <vips/vips.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "internal/platform/log/log.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::images {

namespace errors = platform::errors;
namespace mlog = platform::log;

namespace {

constexpr int kWebPQuality = 80;
constexpr int kJPEGQuality = 82;

// What libvips says of a damaged image goes to the debug log, not raw onto standard error
// between the request lines.
void LogVips(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  mlog::Debug("libvips", {{"message", std::string(message != nullptr ? message : "")}});
}

// libvips is set up once per process: no operation cache (it would keep decoded images of
// buffers that are gone, keyed by their addresses), one thread per resize, and only the loaders
// that are safe on untrusted bytes. The resize workers are the parallelism: a resize's own
// threads bought no time (a 45-megapixel PNG to 960 pixels took 0.61 s with one per core, 0.46 s
// with one) but each kept buffers of its own, so that eight large resizes at once peaked at
// 617 MB instead of 227 MB.
void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      LogVips, nullptr);
    if (VIPS_INIT("morgenfeld") != 0) return;
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
  });
}

// Whether libvips would read `bytes` with one of the four loaders the site decodes. Other
// formats (SVG, PDF, TIFF, ...) are never handed to a decoder.
bool KnownFormat(std::string_view bytes) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return false;
  }
  const std::string_view name(loader);
  return name == "VipsForeignLoadJpegBuffer" || name == "VipsForeignLoadPngBuffer" ||
         name == "VipsForeignLoadWebpBuffer" || name == "VipsForeignLoadNsgifBuffer";
}

struct ImageFree {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageFree>;

// The image of `bytes` with only its header read; null when libvips cannot read it.
Image Header(std::string_view bytes) {
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                         VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!image) vips_error_clear();
  return image;
}

bool TooLarge(const VipsImage* image) {
  return static_cast<int64_t>(image->Xsize) * image->Ysize > kMaxPixels;
}

// The size the image is shown at: a photo taken upright is stored on its side with an EXIF
// orientation that turns it, and the resize turns it as well.
Size Upright(VipsImage* image) {
  if (vips_image_get_orientation_swap(image)) return Size{image->Ysize, image->Xsize};
  return Size{image->Xsize, image->Ysize};
}

// Whether the image has several frames: an animated GIF or WebP (libvips counts its pages), or
// a PNG with an animation control chunk before its data, which libvips reads as one still.
bool Animated(VipsImage* image, std::string_view bytes) {
  if (vips_image_get_n_pages(image) > 1) return true;
  const size_t data = bytes.find("IDAT");
  return bytes.starts_with("\x89PNG") &&
         bytes.substr(0, data).find("acTL") != std::string_view::npos;
}

errors::Error VipsFailure(std::string_view what) {
  vips_error_clear();
  return errors::New("could not " + std::string(what) + " image");
}

// `image` with its transparency laid on white, for a coding that has none.
errors::Result<Image> Flattened(Image image) {
  if (!vips_image_hasalpha(image.get())) return image;
  VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
  VipsImage* flat = nullptr;
  const int failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
  vips_area_unref(VIPS_AREA(white));
  if (failed != 0) return VipsFailure("flatten");
  return Image(flat);
}

errors::Result<std::string> Save(Image image, Format format) {
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  if (format == Format::webp) {
    failed = vips_webpsave_buffer(image.get(), &buffer, &length, "Q", kWebPQuality, "strip", TRUE,
                                  nullptr);
  } else {
    auto [flat, err] = Flattened(std::move(image));
    if (err) return err;
    failed = vips_jpegsave_buffer(flat.get(), &buffer, &length, "Q", kJPEGQuality, "strip", TRUE,
                                  "interlace", TRUE, "optimize_coding", TRUE, nullptr);
  }
  if (failed != 0) return VipsFailure("encode");
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// Whether the comma-separated media ranges of `accept` name image/webp with a weight above 0.
bool AcceptsWebP(std::string_view accept) {
  namespace strings = platform::strings;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
    const size_t semicolon = range.find(';');
    const std::string_view type = strings::TrimSpace(range.substr(0, semicolon));
    if (!strings::EqualFold(type, "image/webp")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view params = range.substr(semicolon + 1);
    bool zero = false;
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view param = strings::TrimSpace(params.substr(0, next));
      params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
      if (!strings::StartsWithFold(param, "q=")) continue;
      const std::string_view weight = strings::TrimSpace(param.substr(2));
      zero = !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!zero) return true;
  }
  return false;
}

}  // namespace

std::optional<Variant> VariantOf(std::string_view w, std::string_view accept) {
  int width = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), width);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  if (std::find(kWidths.begin(), kWidths.end(), width) == kWidths.end()) return std::nullopt;
  // Only the plain decimal form names a width: "0480" or "+480" is another address.
  if (w != std::to_string(width)) return std::nullopt;
  return Variant{width, AcceptsWebP(accept) ? Format::webp : Format::jpeg};
}

std::string NameOf(Variant v) {
  return std::to_string(v.width) + (v.format == Format::webp ? ":webp" : ":jpeg");
}

std::string_view ContentTypeOf(Format f) { return f == Format::webp ? "image/webp" : "image/jpeg"; }

errors::Result<Size> SizeOf(std::string_view bytes) {
  StartVips();
  if (!KnownFormat(bytes)) return ErrUnreadable;
  Image image = Header(bytes);
  if (!image) return ErrUnreadable;
  return Upright(image.get());
}

errors::Result<Resized> Resize(std::string_view bytes, Variant v) {
  StartVips();
  if (!KnownFormat(bytes)) return Resized{};
  Image header = Header(bytes);
  if (!header) return Resized{};
  if (TooLarge(header.get())) return ErrTooLarge;
  if (Animated(header.get(), bytes) || Upright(header.get()).width <= v.width) return Resized{};
  header.reset();

  VipsImage* thumbnail = nullptr;
  // The width bounds the result; the height is left free (VIPS_MAX_COORD) and never enlarged.
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumbnail, v.width,
                            "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return VipsFailure("decode");
  }
  auto [encoded, err] = Save(Image(thumbnail), v.format);
  if (err) return err;
  return Resized{false, std::move(encoded)};
}

}  // namespace morgenfeld::images
