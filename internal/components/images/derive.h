// Responsive forms of an image: the widths it is offered at, reading its size from its header, and
// resizing it with libvips (shrink-on-load) into AVIF, WebP or JPEG.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::images {

// The widths, in pixels, that smaller forms of an image are made at, ascending.
inline constexpr std::array<int, 3> kWidths{480, 960, 1600};
// The width of the form a page is shared with (its Open Graph image), in JPEG.
inline constexpr int kShareWidth = 1200;
// Bumped whenever the forms made of an image change, so that their versioned addresses
// (ShortVersion) change with them.
inline constexpr std::string_view kDerivation = "2";

// The most pixels (width times height of one frame) an image may have to be decoded at all: a few
// bytes of PNG can claim a picture of gigabytes.
inline constexpr int64_t kMaxPixels = 50'000'000;

// Returned for an image whose header claims more than kMaxPixels pixels.
inline const platform::errors::Error ErrTooLarge = platform::errors::New(
    platform::errors::Code::kTooLarge, "image has too many pixels to be resized");
// Returned by SizeOf for bytes that are no JPEG, PNG, WebP or GIF image libvips can read.
inline const platform::errors::Error ErrUnreadable =
    platform::errors::New(platform::errors::Code::kInvalidInput, "image header could not be read");

// The coding a smaller form is written in.
enum class Format { webp, jpeg, avif };

// One form of an image: a smaller (or as wide) one of its width and coding, or, of width 0, the
// original without its metadata (Clean).
struct Variant {
  int width = 0;
  Format format = Format::webp;
  bool named = false;  // the coding was named in the address, not taken from Accept
};

// The variant a request asks for with the query value `w` (a positive width in plain decimal of
// at most kMaxWidth; whether the image is offered at it is up to Offered) and `f` ("jpeg",
// "webp" or "avif" names the coding; empty: AVIF when the Accept header value(s) `accept` name
// image/avif, else WebP when they name image/webp, else JPEG); nothing for any other `w` or `f`.
// Safe from many threads.
std::optional<Variant> VariantOf(std::string_view w, std::string_view f, std::string_view accept);

// The widest form a request may name: no image within kMaxPixels is wider.
inline constexpr int kMaxWidth = static_cast<int>(kMaxPixels);

// Whether forms of every image are made at `width`: one of kWidths or kShareWidth. Safe from
// many threads.
bool Listed(int width);

// Whether forms of an image `originalWidth` pixels wide (upright) are made at `width`: a Listed
// width or the original's own, so that the widths made of one image stay a handful whatever
// addresses are asked for. Safe from many threads.
bool Offered(int width, int originalWidth);

// "480:webp": the name a variant is kept under ("clean" for the original without metadata).
std::string NameOf(Variant v);

// The short version of a file at `version` (filesystem::VersionOf) that its addresses carry
// ("v=..."): ten hex digits of a hash of it and kDerivation. Safe from many threads.
std::string ShortVersion(std::string_view version);

// "image/webp", "image/jpeg" or "image/avif".
std::string_view ContentTypeOf(Format f);

// An image's width and height in pixels (of its first frame), as it is shown: turned upright by
// its EXIF orientation.
struct Size {
  int width = 0;
  int height = 0;
};

// The size of the JPEG, PNG, WebP or GIF image in `bytes`, read from its header without decoding
// the pixels; ErrUnreadable for anything else. Safe from many threads.
platform::errors::Result<Size> SizeOf(std::string_view bytes);

// Whether smaller forms are made of the image `bytes`: a still JPEG, PNG or WebP image (not a
// GIF, an animated image or any other format), as its header says. Safe from many threads.
bool Resizable(std::string_view bytes);

// The outcome of Resize: the bytes of the smaller form, or none when the original is to be sent as
// it is.
struct Resized {
  bool original = true;
  std::string bytes;
};

// `bytes` resized to `v.width` pixels wide (the height kept in proportion; as wide as it is when
// that is `v.width`) in `v.format`, EXIF orientation applied, every metadata field but the ICC
// profile dropped, transparency laid on white for JPEG. The original (nothing made) for an image
// narrower than `v.width` (upright), an animated image (several frames, also an animated PNG),
// and bytes that are no JPEG, PNG, WebP or GIF image. ErrTooLarge, before any pixel is decoded, for
// an image over kMaxPixels; libvips' failure for an image that does not decode. Runs on the calling
// thread. Safe from many threads.
platform::errors::Result<Resized> Resize(std::string_view bytes, Variant v);

// The original `bytes` without EXIF (but its orientation), XMP, IPTC, comments or text, its ICC
// profile and pixels untouched (StripMetadata); the original itself (nothing made) when it
// carries none. A GIF, a JPEG or WebP image StripMetadata cannot rewrite, and a PNG whose
// orientation turns it are re-encoded by libvips in their own format, turned upright, with the
// ICC profile as their only metadata. ErrTooLarge for an image to re-encode over kMaxPixels (all
// frames counted), StripMetadata's error for a PNG whose chunks it cannot walk, and
// ErrUnreadable for bytes that are no JPEG, PNG, WebP or GIF image: never sent as they are. Runs
// on the calling thread. Safe from many threads.
platform::errors::Result<Resized> Clean(std::string_view bytes);

// Resize for a variant of some width, Clean for the original (width 0).
platform::errors::Result<Resized> Derive(std::string_view bytes, Variant v);

// Runs `job` on one of a few worker threads kept for resizing, after the jobs posted before it, so
// that a resize neither holds up an I/O loop nor runs more often at once than there are workers.
// Returns at once. Once the workers have been idle for a moment after jobs ran, the memory the
// jobs freed is handed back to the system. Safe from many threads.
void RunOnWorker(std::function<void()> job);

// The number of worker threads RunOnWorker runs jobs on: half the cores, 1 to 4. Safe from many
// threads.
unsigned WorkerCount();

}  // namespace morgenfeld::images
