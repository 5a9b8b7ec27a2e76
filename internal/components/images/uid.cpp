#include "internal/components/images/images.h"
#include "internal/platform/codec/base64.h"
#include "internal/platform/codec/deflate.h"

namespace morgenfeld::images {

namespace codec = platform::codec;

// Far beyond any path a store gives for a file, and small enough that an identifier crafted to
// inflate to gigabytes costs a request almost nothing.
constexpr size_t kMaxPathBytes = 64 * 1024;

Result<std::string> UIDFromPath(std::string_view path) {
  auto [compressed, err] = codec::Deflate(path);
  if (err) return err;
  return codec::EncodeBase64URL(compressed);
}

Result<std::string> PathFromUID(std::string_view uid) {
  auto [compressed, err] = codec::DecodeBase64URL(uid);
  if (err) return err;
  auto [path, inflateErr] = codec::Inflate(compressed, kMaxPathBytes);
  if (inflateErr) return inflateErr;
  return std::move(path);
}

}  // namespace morgenfeld::images
