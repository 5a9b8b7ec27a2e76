#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/derived.h"
#include "internal/filesystem/json.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;

namespace {

// `path` with one leading slash and no trailing one, so that the keys of one file or folder meet
// however the caller spelt it.
std::string normal(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "/" + std::string(path);
}

// The folder of the normal path `path`; the root's is the root.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether the normal path `path` lies inside the normal folder `folder`.
bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path != "/";
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The normal store path of a listed entry of `folder`.
std::string pathOfEntry(const std::string& folder, const BasicFileInfo& info) {
  if (const auto* file = dynamic_cast<const FileInfo*>(&info); file != nullptr) {
    return normal(file->Path());
  }
  return normal(folder + "/" + info.Name());
}

}  // namespace

// The keys the cache holds for one folder: its own listings and the entries of what is in it.
struct watchedFolder {
  struct entry {
    std::string key;
    std::string path;
  };
  // The listings' paths as their callers spelt them.
  std::vector<entry> listings;
  std::vector<entry> reads;
  std::vector<entry> stats;
  std::vector<entry> derived;
};

namespace {

using folderMap = std::map<std::string, watchedFolder, std::less<>>;

// Files `key` under its folder in `folders`, by the prefix it has.
void fileKey(const std::string& key, folderMap& folders) {
  auto under = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!key.starts_with(prefix)) return std::nullopt;
    return normal(std::string_view(key).substr(prefix.size()));
  };
  if (auto path = under(readDirPrefix)) {
    folders[*path].listings.push_back({key, key.substr(readDirPrefix.size())});
  } else if (auto path = under(readPrefix)) {
    folders[parentOf(*path)].reads.push_back({key, *path});
  } else if (auto path = under(statPrefix)) {
    folders[parentOf(*path)].stats.push_back({key, *path});
  } else if (auto path = under(derivedPrefix)) {
    folders[parentOf(*path)].derived.push_back({key, *path});
  }
}

}  // namespace

void CachedClient::watch() const {
  reporting([this](bool& changed) { watchPass(changed); });
}

void CachedClient::watchPass(bool& changed) const {
  const auto start = std::chrono::steady_clock::now();
  folderMap folders;
  Error err = scanPages(std::string(keyPrefix) + "*", "500", [&](const auto& keys) {
    for (const auto& key : keys) fileKey(key, folders);
    return Error();
  });
  if (err) {
    mlog::Error("watch scan failed", {{"err", err}});
    return;
  }
  // A folder sorts before everything inside it, so its fate is known when theirs is decided.
  std::vector<std::string> gone;
  for (const auto& [folder, keys] : folders) {
    const bool underGone = std::any_of(
        gone.begin(), gone.end(), [&f = folder](const std::string& g) { return inside(f, g); });
    const FolderState state = underGone ? FolderState::Gone : watchFolder(folder, keys, changed);
    if (state == FolderState::NoRoot) return;
    if (state == FolderState::Gone) {
      dropFolder(keys, changed);
      gone.push_back(folder);
    }
  }
  mlog::Debug("watch pass complete", {{"duration", std::chrono::steady_clock::now() - start}});
}

CachedClient::FolderState CachedClient::watchFolder(const std::string& folder,
                                                    const watchedFolder& keys,
                                                    bool& changed) const {
  // Asked as a caller asked, or as the collection it is, which every store takes.
  const std::string asked = !keys.listings.empty() ? keys.listings.front().path
                            : folder == "/"        ? folder
                                                   : folder + "/";
  auto [entries, err] = impl->ReadDir(asked);
  if (err) {
    if (!IsNotFound(err)) {
      // The entries stay as they are until the store answers again or they expire.
      mlog::Info("watch could not list folder", {{"path", folder}, {"err", err}});
      return FolderState::Unchecked;
    }
    // A root that is not found is the store's set-up gone wrong, not a site that was deleted.
    if (folder == "/") {
      mlog::Error("watch found no root folder", {{"err", err}});
      return FolderState::NoRoot;
    }
    return FolderState::Gone;
  }
  std::map<std::string, InfoPtr, std::less<>> listed;
  for (const auto& e : entries) listed.emplace(pathOfEntry(folder, *e), e);
  std::map<std::string, std::string, std::less<>> before;
  if (!keys.listings.empty()) {
    auto [value, getErr] = client->Do({"GET", keys.listings.front().key}).AsBytes();
    if (auto [files, decodeErr] = UnmarshalFiles(value); !getErr && !decodeErr) {
      for (const auto& f : files) before.emplace(pathOfEntry(folder, f), VersionOf(f));
    }
  }
  std::vector<File> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(ParseToFile(*e));
  if (auto [json, encodeErr] = MarshalFiles(files); !encodeErr) {
    for (const auto& listing : keys.listings) changed |= set(listing.key, json);
  }
  auto infoOf = [&](const std::string& path) -> const BasicFileInfo* {
    auto it = listed.find(path);
    return it == listed.end() ? nullptr : it->second.get();
  };
  for (const auto& [key, path] : keys.reads) {
    auto it = before.find(path);
    watchRead(key, path, infoOf(path), it == before.end() ? "" : it->second, changed);
  }
  for (const auto& [key, path] : keys.stats) {
    const BasicFileInfo* info = infoOf(path);
    if (info == nullptr) {
      changed |= del(key);
      continue;
    }
    auto [json, encodeErr] = ParseToFile(*info).MarshalJSON();
    changed |= encodeErr ? del(key) : set(key, json);
  }
  for (const auto& [key, path] : keys.derived) {
    // Those of a file with a read entry were dealt with beside it.
    const bool withRead = std::any_of(keys.reads.begin(), keys.reads.end(),
                                      [&p = path](const auto& read) { return read.path == p; });
    if (withRead) continue;
    if (infoOf(path) == nullptr) {
      changed |= del(key);
    } else {
      client->Do({"EXPIRE", key, ttlSeconds});
    }
  }
  return FolderState::Checked;
}

void CachedClient::watchRead(const std::string& key, const std::string& path,
                             const BasicFileInfo* info, const std::string& listedVersion,
                             bool& changed) const {
  if (info == nullptr) {
    changed |= del(key);
    derivedOf(path, false);
    return;
  }
  // A key that expired or was deleted since the scan is simply skipped.
  auto [value, getErr] = client->Do({"GET", key}).AsBytes();
  if (getErr) return;
  readFile entry;
  if (entry.UnmarshalJSON(value)) {
    changed |= del(key);
    return;
  }
  const bool stale =
      changedSince(entry, *info) || (!listedVersion.empty() && listedVersion != VersionOf(*info));
  if (!stale) {
    client->Do({"EXPIRE", key, ttlSeconds});
    derivedOf(path, true);
    return;
  }
  Error err = readAgain(key, path, changed);
  if (IsNotFound(err)) {
    changed |= del(key);
  } else if (err) {
    mlog::Info("watch could not read file", {{"path", path}, {"err", err}});
  }
}

void CachedClient::dropFolder(const watchedFolder& keys, bool& changed) const {
  for (const auto* group : {&keys.listings, &keys.reads, &keys.stats, &keys.derived}) {
    for (const auto& e : *group) changed |= del(e.key);
  }
}

}  // namespace morgenfeld::filesystem
