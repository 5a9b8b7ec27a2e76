#include "internal/filesystem/cache.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;

std::pair<std::vector<InfoPtr>, Error> CachedClient::ReadDir(const std::string& path) const {
  std::string key = "webdav:readdir:" + path;
  auto [text, err] = client->Do({"GET", key}).AsText();
  if (!err && !text.empty()) {
    auto [files, decodeErr] = UnmarshalFiles(text);
    if (!decodeErr) {
      readDirHits.fetch_add(1);
      hits.fetch_add(1);
      mlog::Debug("cache hit", {{"key", key}});
      std::vector<InfoPtr> entries;
      entries.reserve(files.size());
      for (auto& f : files) entries.push_back(std::make_shared<const File>(std::move(f)));
      return {std::move(entries), {}};
    }
  }
  misses.fetch_add(1);
  mlog::Debug("cache miss", {{"key", key}});
  auto [entries, innerErr] = impl->ReadDir(path);
  if (innerErr) return {{}, innerErr};
  std::vector<File> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(ParseToFile(*e));
  if (auto [json, encodeErr] = MarshalFiles(files); !encodeErr) set(key, json);
  return {std::move(entries), {}};
}

}  // namespace morgenfeld::filesystem
