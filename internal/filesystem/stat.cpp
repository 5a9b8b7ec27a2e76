/*
 * Answers a stat from the cache when the stored entry decodes; otherwise it asks the wrapped store
 * and keeps the record as JSON, while a store error goes back uncached.
 */
#include "internal/filesystem/cache.h"

namespace morgenfeld::filesystem {

std::pair<InfoPtr, Error> CachedClient::Stat(const std::string& path) const {
  const std::string key = keyOf(statPrefix, path);
  File cached;
  if (lookup(key, nullptr, false, [&](std::string_view v) { return cached.UnmarshalJSON(v); })) {
    return {std::make_shared<const File>(std::move(cached)), {}};
  }
  auto [info, innerErr] = impl->Stat(path);
  if (innerErr) return {nullptr, innerErr};
  auto file = std::make_shared<const File>(ParseToFile(*info));
  auto [json, encodeErr] = file->MarshalJSON();
  // Here the caller gets both a usable record and an error.
  if (encodeErr) return {file, encodeErr};
  if (set(key, json)) report();
  return {file, {}};
}

}  // namespace morgenfeld::filesystem
