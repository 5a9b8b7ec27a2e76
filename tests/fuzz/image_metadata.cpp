// Removing metadata from bytes from the store. Any bytes give an error or an image; what comes
// out has nothing left to remove, so that no EXIF, XMP, IPTC or text chunk is ever sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/components/images/derive.h"
#include "internal/components/images/metadata.h"

// One libvips worker thread: the fuzzer runs one input at a time, and every further thread only
// adds memory of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VIPS_CONCURRENCY", "1", 0);
  return 0;
}

namespace {

namespace images = morgenfeld::images;

// Whether `bytes` has nothing StripMetadata would remove (or is nothing it reads).
bool Bare(std::string_view bytes) {
  auto [again, err] = images::StripMetadata(bytes);
  return err || again.unchanged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [stripped, err] = images::StripMetadata(bytes);
  if (!err && !stripped.unchanged && !Bare(stripped.bytes)) std::abort();
  if (!err && stripped.unchanged && !stripped.bytes.empty()) std::abort();

  auto [cleaned, cleanErr] = images::Clean(bytes);
  if (cleanErr) return 0;
  if (cleaned.original && !cleaned.bytes.empty()) std::abort();
  if (!cleaned.original && !Bare(cleaned.bytes)) std::abort();
  return 0;
}
