#include "internal/components/images/images.h"
#include "internal/platform/codec/base64.h"
#include "internal/platform/codec/deflate.h"

namespace morgenfeld::images {

namespace codec = platform::codec;

// Far beyond any path a store gives for a file, and small enough that an identifier crafted to
// inflate to gigabytes costs a request almost nothing.
constexpr size_t kMaxPathBytes = 64 * 1024;

std::pair<std::string, Error> UIDFromPath(std::string_view path) {
  auto [compressed, err] = codec::Deflate(path);
  if (err) return {"", err};
  return {codec::EncodeBase64URL(compressed), {}};
}

std::pair<std::string, Error> PathFromUID(std::string_view uid) {
  auto [compressed, err] = codec::DecodeBase64URL(uid);
  if (err) return {"", err};
  return codec::Inflate(compressed, kMaxPathBytes);
}

}  // namespace morgenfeld::images
