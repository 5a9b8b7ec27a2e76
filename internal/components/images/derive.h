// Responsive forms of an image: the widths it is offered at, reading its size from its header, and
// resizing it with libvips (shrink-on-load) into WebP or JPEG.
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
enum class Format { webp, jpeg };

// One smaller form: its width and coding.
struct Variant {
  int width = 0;
  Format format = Format::webp;
};

// The variant a request asks for with the query value `w` (one of kWidths in decimal, nothing
// else) and whether its Accept header value(s) `accept` name image/webp (else JPEG); nothing for
// any other `w`. Safe from many threads.
std::optional<Variant> VariantOf(std::string_view w, std::string_view accept);

// "480:webp": the name a variant is kept under.
std::string NameOf(Variant v);

// "image/webp" or "image/jpeg".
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

// The outcome of Resize: the bytes of the smaller form, or none when the original is to be sent as
// it is.
struct Resized {
  bool original = true;
  std::string bytes;
};

// `bytes` resized to `v.width` pixels wide (the height kept in proportion) in `v.format`,
// EXIF orientation applied, metadata dropped, transparency laid on white for JPEG. The original
// (nothing made) for an image that is not at least one pixel wider than `v.width` (upright), an
// animated image (several frames, also an animated PNG), and bytes that are no JPEG, PNG, WebP or
// GIF image. ErrTooLarge, before any pixel is decoded, for an image over kMaxPixels; libvips'
// failure for an image that does not decode. Runs on the calling thread. Safe from many threads.
platform::errors::Result<Resized> Resize(std::string_view bytes, Variant v);

// Runs `job` on one of a few worker threads kept for resizing, after the jobs posted before it, so
// that a resize neither holds up an I/O loop nor runs more often at once than there are workers.
// Returns at once. Once the workers have been idle for a moment after jobs ran, the memory the
// jobs freed is handed back to the system. Safe from many threads.
void RunOnWorker(std::function<void()> job);

// The number of worker threads RunOnWorker runs jobs on: half the cores, 1 to 4. Safe from many
// threads.
unsigned WorkerCount();

}  // namespace morgenfeld::images
