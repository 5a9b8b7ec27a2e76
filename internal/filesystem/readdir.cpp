#include "internal/filesystem/cache.h"

namespace morgenfeld::filesystem {

Result<std::vector<InfoPtr>> CachedClient::ReadDir(const std::string& path) const {
  std::string key = std::string(readDirPrefix) + path;
  std::vector<File> files;
  auto decode = [&](std::string_view v) {
    auto [decoded, err] = UnmarshalFiles(v);
    files = std::move(decoded);
    return err;
  };
  if (lookup(key, &readDirHits, false, decode)) {
    std::vector<InfoPtr> entries;
    entries.reserve(files.size());
    for (auto& f : files) entries.push_back(std::make_shared<const File>(std::move(f)));
    return entries;
  }
  auto [entries, innerErr] = impl->ReadDir(path);
  if (innerErr) return innerErr;
  files.clear();
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(ParseToFile(*e));
  if (auto [json, encodeErr] = MarshalFiles(files); !encodeErr) set(key, json);
  return std::move(entries);
}

}  // namespace morgenfeld::filesystem
