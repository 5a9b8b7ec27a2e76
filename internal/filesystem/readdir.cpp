/*
 * Answers a folder listing from its cached JSON array, or asks the inner store and caches File
 * copies of its entries.
 */
#include "internal/filesystem/cache.h"
#include "internal/filesystem/json.h"

namespace morgenfeld::filesystem {

Result<std::vector<InfoPtr>> CachedClient::ReadDir(const std::string& path) const {
  const std::string key = keyOf(readDirPrefix, path);
  std::vector<File> files;
  auto decode = [&](std::string_view v) {
    auto [decoded, err] = UnmarshalFiles(v);
    files = std::move(decoded);
    return err;
  };
  if (lookup(key, &readDirHits, false, decode)) {
    // One block holds every entry; each entry's pointer keeps the block alive.
    auto block = std::make_shared<const std::vector<File>>(std::move(files));
    std::vector<InfoPtr> entries;
    entries.reserve(block->size());
    // The aliasing constructor shares the block's count while pointing at one element, so no entry
    // is allocated alone.
    for (const File& f : *block) entries.emplace_back(block, &f);
    return entries;
  }
  auto [entries, innerErr] = impl->ReadDir(path);
  if (innerErr) return innerErr;
  // A failed decode may have left records here.
  files.clear();
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(ParseToFile(*e));
  // A listing that cannot be encoded is just not cached; the caller gets the store's own entries.
  if (auto [json, encodeErr] = MarshalFiles(files); !encodeErr && set(key, json)) report();
  return std::move(entries);
}

}  // namespace morgenfeld::filesystem
