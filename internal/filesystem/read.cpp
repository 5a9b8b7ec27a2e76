/*
 * Answers from the cached JSON body when lookup finds and decodes one, otherwise from the inner
 * store, whose content is then cached with its time.
 */
#include "internal/filesystem/cache.h"
#include "internal/filesystem/json.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;

Result<std::string> CachedClient::Read(const std::string& path) const {
  const std::string key = keyOf(readPrefix, path);
  readFile cached;
  if (lookup(key, &readHits, true, [&](std::string_view v) { return cached.UnmarshalJSON(v); })) {
    return std::move(cached.Content);
  }
  auto [content, innerErr] = impl->Read(path);
  if (innerErr) return innerErr;
  // changedSince later compares this time with the file's modification time.
  readFile fresh{platform::codec::Now(), std::move(content)};
  auto [json, encodeErr] = fresh.MarshalJSON();
  // A failure to cache is not the caller's: the content is returned either way.
  if (encodeErr) {
    mlog::Error("could not marshal file for cache", {{"key", key}, {"err", encodeErr}});
  } else if (set(key, json)) {
    report();
  }
  return std::move(fresh.Content);
}

}  // namespace morgenfeld::filesystem
