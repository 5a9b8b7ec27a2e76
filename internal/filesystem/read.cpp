#include "internal/filesystem/cache.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;

std::pair<std::string, Error> CachedClient::Read(const std::string& path) const {
  std::string key = "webdav:read:" + path;
  auto [value, err] = client->Do({"GET", key}).AsBytes();
  if (!err && !value.empty()) {
    readHits.fetch_add(1);
    hits.fetch_add(1);
    mlog::Debug("cache hit", {{"key", key}});
    readFile cached;
    Error decodeErr = cached.UnmarshalJSON(value);
    if (!decodeErr) return {std::move(cached.Content), {}};
    mlog::Error("could not Unmarshal cache", {{"key", key}, {"err", decodeErr}});
  }
  misses.fetch_add(1);
  mlog::Debug("cache miss", {{"key", key}});
  auto [content, innerErr] = impl->Read(path);
  if (innerErr) return {{}, innerErr};
  readFile fresh{platform::codec::Now(), std::move(content)};
  auto [json, encodeErr] = fresh.MarshalJSON();
  if (encodeErr) {
    mlog::Error("could not marshal file for cache", {{"key", key}, {"err", encodeErr}});
  } else {
    set(key, json);
  }
  return {std::move(fresh.Content), {}};
}

}  // namespace morgenfeld::filesystem
