// Image resizing on bytes from the store: the first byte picks the width and coding, the rest is
// the image. Any bytes give the original, a refusal or an error; a smaller form that comes out
// is of the width asked for and made only from an image within the pixel limit.
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/components/images/derive.h"

// One libvips worker thread: the fuzzer runs one input at a time, and every further thread only
// adds memory of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VIPS_CONCURRENCY", "1", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace images = morgenfeld::images;
  if (size < 1) return 0;
  const images::Variant v{images::kWidths[data[0] % images::kWidths.size()],
                          (data[0] & 0x80) != 0 ? images::Format::jpeg : images::Format::webp};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [header, headerErr] = images::SizeOf(bytes);
  const bool tooLarge =
      !headerErr && static_cast<int64_t>(header.width) * header.height > images::kMaxPixels;
  auto [resized, err] = images::Resize(bytes, v);
  if (tooLarge != (err == images::ErrTooLarge)) std::abort();
  if (err || resized.original) return 0;
  if (headerErr || header.width < v.width) std::abort();

  VipsImage* out =
      vips_image_new_from_buffer(resized.bytes.data(), resized.bytes.size(), "", nullptr);
  if (out == nullptr || out->Xsize != v.width) std::abort();
  g_object_unref(out);
  return 0;
}
