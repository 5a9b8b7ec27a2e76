#include <functional>
#include <string_view>
#include <unordered_map>

#include "internal/components/images/images.h"
#include "internal/platform/codec/base64.h"
#include "internal/platform/codec/deflate.h"

namespace morgenfeld::images {

namespace codec = platform::codec;

namespace {

// Far beyond any path a store gives for a file, and small enough that an identifier crafted to
// inflate to gigabytes costs a request almost nothing.
constexpr size_t kMaxPathBytes = 64 * 1024;

// Every home page names the cover of every page, and compressing a path costs more than the rest
// of its tile: each thread remembers the identifiers it made last. Bounded, since the paths come
// from the store: at most this many, of paths no longer than this.
constexpr size_t kRememberedPaths = 256;
constexpr size_t kRememberedPathBytes = 512;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using RecentUIDs = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

RecentUIDs& RecentOfThread() {
  thread_local RecentUIDs recent;
  return recent;
}

Result<std::string> MakeUID(std::string_view path) {
  auto [compressed, err] = codec::Deflate(path);
  if (err) return err;
  return codec::EncodeBase64URL(compressed);
}

}  // namespace

Result<std::string> UIDFromPath(std::string_view path) {
  if (path.size() > kRememberedPathBytes) return MakeUID(path);
  RecentUIDs& recent = RecentOfThread();
  if (auto it = recent.find(path); it != recent.end()) return it->second;
  auto made = MakeUID(path);
  if (made.error()) return made;
  if (recent.size() >= kRememberedPaths) recent.clear();
  return recent.emplace(path, std::move(made).value()).first->second;
}

Result<std::string> PathFromUID(std::string_view uid) {
  auto [compressed, err] = codec::DecodeBase64URL(uid);
  if (err) return err;
  auto [path, inflateErr] = codec::Inflate(compressed, kMaxPathBytes);
  if (inflateErr) return inflateErr;
  return std::move(path);
}

}  // namespace morgenfeld::images
