// Image identifiers from request paths: any text gives a path or an error, and a path that comes
// out goes back in through the encoder unchanged; the store's check of the names in it refuses
// exactly the paths with a segment no file can have.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/components/images/images.h"
#include "internal/filesystem/names.h"

namespace {

// The store's rule, restated one byte at a time.
bool CanBeAFile(std::string_view path) {
  size_t length = 0;
  size_t dots = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (length > 0 && dots == length && length <= 2) return false;
      length = dots = 0;
      continue;
    }
    if (path[i] == '\0' || ++length > morgenfeld::filesystem::MaxNameBytes) return false;
    if (path[i] == '.') ++dots;
  }
  return true;
}

}  // namespace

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
  if (morgenfeld::filesystem::InvalidName(path).empty() != CanBeAFile(path)) std::abort();
  return 0;
}
