// Image identifiers from request paths: any text gives a path or an error, and a path that comes
// out goes back in through the encoder unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/components/images/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace images = morgenfeld::images;
  const std::string_view uid(reinterpret_cast<const char*>(data), size);
  auto [path, err] = images::PathFromUID(uid);
  if (err) {
    if (!path.empty()) std::abort();
    return 0;
  }
  if (path.size() > 64 * 1024) std::abort();
  auto [again, encodeErr] = images::UIDFromPath(path);
  if (encodeErr) std::abort();
  auto [back, decodeErr] = images::PathFromUID(again);
  if (decodeErr || back != path) std::abort();
  return 0;
}
