/*
 * Builds the version text of a file and keeps derived files in Valkey, in one hash for each
 * original path with a field for each variant. WriteDerived puts the version before the bytes, and
 * ReadDerived compares it with the version asked for, so a stale value reads as missing.
 */
#include "internal/filesystem/derived.h"

#include <string>

#include "internal/filesystem/cache.h"

namespace morgenfeld::filesystem {

namespace {

// A kept value is the version, a line feed, then the bytes.
constexpr char kVersionEnd = '\n';

}  // namespace

std::string VersionOf(const BasicFileInfo& info) {
  // 3 seconds, 5 nanoseconds and 120 bytes give "3.5/120"; the nanoseconds are not padded.
  const Time t = info.ModTime();
  return std::to_string(t.seconds) + "." + std::to_string(t.nanos) + "/" +
         std::to_string(info.Size());
}

std::optional<std::string> CachedClient::ReadDerived(const std::string& path,
                                                     std::string_view variant,
                                                     std::string_view version) const {
  const platform::valkey::Reply reply = client->Do({"HGET", keyOf(derivedPrefix, path), variant});
  auto [value, err] = reply.AsView();
  if (err) return std::nullopt;
  // The first line feed ends the version; later ones belong to the bytes.
  const size_t end = value.find(kVersionEnd);
  if (end == std::string_view::npos || value.substr(0, end) != version) return std::nullopt;
  return std::string(value.substr(end + 1));
}

void CachedClient::WriteDerived(const std::string& path, std::string_view variant,
                                std::string_view version, std::string_view bytes) const {
  std::string value;
  value.reserve(version.size() + 1 + bytes.size());
  value.append(version).push_back(kVersionEnd);
  value.append(bytes);
  const std::string key = keyOf(derivedPrefix, path);
  client->Do({"HSET", key, variant, value});
  // The expiry covers the whole hash, so writing one variant renews all variants of the path.
  client->Do({"EXPIRE", key, ttlSeconds});
}

}  // namespace morgenfeld::filesystem
