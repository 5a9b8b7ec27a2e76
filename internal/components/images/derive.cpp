#include "internal/components/images/derive.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "internal/components/images/metadata.h"
#include "internal/platform/log/log.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::images {

namespace errors = platform::errors;
namespace mlog = platform::log;

namespace {

constexpr int kWebPQuality = 75;
// libvips's own default quality for AVIF, which looks like WebP at 75 in about half the bytes.
// libaom's lowest efforts write it in a fraction of a second; from 2 on a large form can take
// seconds.
constexpr int kAVIFQuality = 50;
constexpr int kAVIFEffort = 1;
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

// The four codings the site decodes.
enum class Coding { none, jpeg, png, webp, gif, avif };

// The coding libvips would read `bytes` in; none for any other than the four the site decodes.
// Other formats (SVG, PDF, TIFF, ...) are never handed to a decoder.
Coding CodingOf(std::string_view bytes) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return Coding::none;
  }
  const std::string_view name(loader);
  if (name == "VipsForeignLoadJpegBuffer") return Coding::jpeg;
  if (name == "VipsForeignLoadPngBuffer") return Coding::png;
  if (name == "VipsForeignLoadWebpBuffer") return Coding::webp;
  if (name == "VipsForeignLoadNsgifBuffer") return Coding::gif;
  return Coding::none;
}

bool KnownFormat(std::string_view bytes) { return CodingOf(bytes) != Coding::none; }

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

// The fields that say how to show the pixels: the colour profile and an animation's frames.
constexpr std::array<std::string_view, 6> kShowingFields{
    VIPS_META_ICC_NAME, VIPS_META_PAGE_HEIGHT, "delay", "loop", "gif-delay", "gif-loop"};

// `image` with no metadata field but those of kShowingFields. libvips 8.14's `strip` would drop
// the profile too, and its WebP writer keeps EXIF despite it.
errors::Result<Image> ShowingOnly(Image image) {
  VipsImage* copy = nullptr;
  if (vips_copy(image.get(), &copy, nullptr) != 0) return VipsFailure("copy");
  Image out(copy);
  gchar** fields = vips_image_get_fields(out.get());
  for (gchar** field = fields; *field != nullptr; ++field) {
    const std::string_view name(*field);
    if (std::find(kShowingFields.begin(), kShowingFields.end(), name) == kShowingFields.end()) {
      vips_image_remove(out.get(), *field);
    }
  }
  g_strfreev(fields);
  return out;
}

// `image` with the colours of its profile turned into sRGB, the profile a picture without one is
// shown in; unchanged without a profile.
errors::Result<Image> InSRGB(Image image) {
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) == 0) return image;
  VipsImage* converted = nullptr;
  if (vips_icc_transform(image.get(), &converted, "srgb", "embedded", TRUE, nullptr) != 0) {
    return VipsFailure("convert to sRGB");
  }
  return Image(converted);
}

// `encoded` as its writer made it, with what the writer adds on its own (an EXIF block of the
// resolution, say) removed.
errors::Result<std::string> Stripped(std::string encoded) {
  auto [stripped, err] = StripMetadata(encoded);
  if (err) return err;
  if (stripped.unchanged) return encoded;
  return std::move(stripped.bytes);
}

// The bytes the writer of `coding` makes of `image`.
errors::Result<std::string> Encoded(VipsImage* image, Coding coding) {
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (coding) {
    case Coding::webp:
      failed = vips_webpsave_buffer(image, &buffer, &length, "Q", kWebPQuality, nullptr);
      break;
    case Coding::jpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "Q", kJPEGQuality, "interlace", TRUE,
                                    "optimize_coding", TRUE, nullptr);
      break;
    case Coding::png:
      failed = vips_pngsave_buffer(image, &buffer, &length, nullptr);
      break;
    case Coding::gif:
      failed = vips_gifsave_buffer(image, &buffer, &length, nullptr);
      break;
    case Coding::avif:
      // The HEIF writer adds an EXIF block of its own that nothing here can take out again,
      // so it writes no metadata at all; Save has turned the pixels into sRGB for that.
      failed = vips_heifsave_buffer(image, &buffer, &length, "compression",
                                    VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "Q", kAVIFQuality, "effort",
                                    kAVIFEffort, "strip", TRUE, nullptr);
      break;
    case Coding::none:
      return ErrUnreadable;
  }
  if (failed != 0) return VipsFailure("encode");
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

errors::Result<std::string> Save(Image image, Coding coding) {
  auto [bare, bareErr] = ShowingOnly(std::move(image));
  if (bareErr) return bareErr;
  if (coding == Coding::jpeg) {
    auto [flat, flatErr] = Flattened(std::move(bare));
    if (flatErr) return flatErr;
    bare = std::move(flat);
  }
  if (coding == Coding::avif) {
    auto [srgb, srgbErr] = InSRGB(std::move(bare));
    if (srgbErr) return srgbErr;
    bare = std::move(srgb);
  }
  auto [encoded, err] = Encoded(bare.get(), coding);
  if (err) return err;
  // The JPEG and WebP writers add an EXIF block of their own (the resolution, say).
  if (coding == Coding::jpeg || coding == Coding::webp) return Stripped(std::move(encoded));
  return encoded;
}

// What a form's format is written as: its writer, the name its forms are kept under, its type.
struct FormatFacts {
  Coding coding;
  std::string_view name;
  std::string_view contentType;
};

FormatFacts FactsOf(Format f) {
  switch (f) {
    case Format::webp:
      return {Coding::webp, "webp", "image/webp"};
    case Format::avif:
      return {Coding::avif, "avif", "image/avif"};
    case Format::jpeg:
      break;
  }
  return {Coding::jpeg, "jpeg", "image/jpeg"};
}

Coding CodingOf(Format f) { return FactsOf(f).coding; }

// `bytes` decoded (every frame of a GIF), turned upright and written again in `coding` with the
// ICC profile as its only metadata.
errors::Result<Resized> Reencoded(std::string_view bytes, Coding coding) {
  // Every frame of a GIF (n=-1); the other loaders take no such option. Turning a picture reads
  // it out of order, so it is not read sequentially.
  Image image(coding == Coding::gif
                  ? vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "n", -1, nullptr)
                  : vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!image) return VipsFailure("decode");
  if (TooLarge(image.get())) return ErrTooLarge;
  VipsImage* upright = nullptr;
  if (vips_autorot(image.get(), &upright, nullptr) != 0) return VipsFailure("turn");
  auto [encoded, err] = Save(Image(upright), coding);
  if (err) return err;
  return Resized{false, std::move(encoded)};
}

// Whether the comma-separated media ranges of `accept` name `wanted` with a weight above 0.
bool Accepts(std::string_view accept, std::string_view wanted) {
  namespace strings = platform::strings;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
    const size_t semicolon = range.find(';');
    const std::string_view type = strings::TrimSpace(range.substr(0, semicolon));
    if (!strings::EqualFold(type, wanted)) continue;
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

std::optional<Variant> VariantOf(std::string_view w, std::string_view f, std::string_view accept) {
  int width = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), width);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  if (width <= 0 || width > kMaxWidth) return std::nullopt;
  // Only the plain decimal form names a width: "0480" or "+480" is another address.
  if (w != std::to_string(width)) return std::nullopt;
  if (f == "jpeg") return Variant{width, Format::jpeg, true};
  if (f == "webp") return Variant{width, Format::webp, true};
  if (f == "avif") return Variant{width, Format::avif, true};
  if (!f.empty()) return std::nullopt;
  if (Accepts(accept, "image/avif")) return Variant{width, Format::avif};
  return Variant{width, Accepts(accept, "image/webp") ? Format::webp : Format::jpeg};
}

bool Listed(int width) {
  return width == kShareWidth || std::find(kWidths.begin(), kWidths.end(), width) != kWidths.end();
}

bool Offered(int width, int originalWidth) { return width == originalWidth || Listed(width); }

std::string NameOf(Variant v) {
  if (v.width == 0) return "clean";
  return std::to_string(v.width) + ":" + std::string(FactsOf(v.format).name);
}

std::string ShortVersion(std::string_view version) {
  // FNV-1a: stable across builds and machines, as the addresses kept by caches must be.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ull;
    }
  };
  mix(kDerivation);
  mix("\n");
  mix(version);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out(10, '0');
  for (char& digit : out) {
    digit = kDigits[hash >> 60];
    hash <<= 4;
  }
  return out;
}

std::string_view ContentTypeOf(Format f) { return FactsOf(f).contentType; }

errors::Result<Size> SizeOf(std::string_view bytes) {
  StartVips();
  if (!KnownFormat(bytes)) return ErrUnreadable;
  Image image = Header(bytes);
  if (!image) return ErrUnreadable;
  return Upright(image.get());
}

bool Resizable(std::string_view bytes) {
  StartVips();
  const Coding coding = CodingOf(bytes);
  if (coding == Coding::none || coding == Coding::gif) return false;
  Image header = Header(bytes);
  return header && !Animated(header.get(), bytes);
}

errors::Result<Resized> Resize(std::string_view bytes, Variant v) {
  StartVips();
  if (!KnownFormat(bytes)) return Resized{};
  Image header = Header(bytes);
  if (!header) return Resized{};
  if (TooLarge(header.get())) return ErrTooLarge;
  if (Animated(header.get(), bytes) || Upright(header.get()).width < v.width) return Resized{};
  header.reset();

  VipsImage* thumbnail = nullptr;
  // The width bounds the result; the height is left free (VIPS_MAX_COORD) and never enlarged.
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumbnail, v.width,
                            "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return VipsFailure("decode");
  }
  auto [encoded, err] = Save(Image(thumbnail), CodingOf(v.format));
  if (err) return err;
  return Resized{false, std::move(encoded)};
}

errors::Result<Resized> Clean(std::string_view bytes) {
  StartVips();
  const Coding coding = CodingOf(bytes);
  if (coding == Coding::none) return ErrUnreadable;
  if (coding != Coding::gif) {
    auto [stripped, err] = StripMetadata(bytes);
    // A PNG whose chunks do not add up is refused, not decoded: libvips' reader would take a
    // chunk's claimed length (gigabytes in a few bytes) at its word.
    if (err && coding == Coding::png) return err;
    // A PNG's EXIF goes with its other chunks, and with it the turn it named: the pixels turn.
    const bool turns = coding == Coding::png && stripped.orientation != 1;
    if (!err && !turns) {
      if (stripped.unchanged) return Resized{};
      return Resized{false, std::move(stripped.bytes)};
    }
  }
  return Reencoded(bytes, coding);
}

errors::Result<Resized> Derive(std::string_view bytes, Variant v) {
  return v.width == 0 ? Clean(bytes) : Resize(bytes, v);
}

}  // namespace morgenfeld::images
