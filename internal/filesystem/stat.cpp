#include "internal/filesystem/cache.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;

std::pair<InfoPtr, Error> CachedClient::Stat(const std::string& path) const {
  std::string key = "webdav:stat:" + path;
  auto [text, err] = client->Do({"GET", key}).AsText();
  if (!err && !text.empty()) {
    File cached;
    if (!cached.UnmarshalJSON(text)) {
      hits.fetch_add(1);
      mlog::Debug("cache hit", {{"key", key}});
      return {std::make_shared<const File>(std::move(cached)), {}};
    }
  }
  misses.fetch_add(1);
  mlog::Debug("cache miss", {{"key", key}});
  auto [info, innerErr] = impl->Stat(path);
  if (innerErr) return {nullptr, innerErr};
  auto file = std::make_shared<const File>(ParseToFile(*info));
  auto [json, encodeErr] = file->MarshalJSON();
  if (encodeErr) return {file, encodeErr};
  set(key, json);
  return {file, {}};
}

}  // namespace morgenfeld::filesystem
