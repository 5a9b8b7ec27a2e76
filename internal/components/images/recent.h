// What the image service remembers in the process: the smaller forms it made or fetched last
// (bounded by their bytes, the least recently used going first), and bounded sets of keys it has
// decided something about, and the sizes of the images it read.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/components/images/derive.h"

namespace morgenfeld::images {

// Bytes by key, at most `limit` of them in all; putting one in drops the least recently used
// until it fits, and bytes larger than a quarter of the limit are not kept at all. Safe from many
// threads.
class RecentForms {
 public:
  explicit RecentForms(size_t limit) : limit_(limit) {}

  // The bytes kept for `key`, now the most recently used; null when none are kept.
  std::shared_ptr<const std::string> Get(const std::string& key);
  // Keeps `bytes` for `key`, replacing what was kept for it.
  void Put(const std::string& key, std::shared_ptr<const std::string> bytes);
  // The bytes kept now, over all keys.
  size_t Bytes() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  void drop(std::list<Entry>::iterator it);

  const size_t limit_;
  mutable std::mutex mu_;
  size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

// A set of keys that starts again empty when it holds `limit` of them, so that it stays bounded
// whatever keys come. Safe from many threads.
class KeySet {
 public:
  explicit KeySet(size_t limit) : limit_(limit) {}

  bool Has(const std::string& key) const;
  // Adds `key`; true when it was not in the set.
  bool Add(const std::string& key);

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

// The sizes read, by store path, with the version they were read at. An image whose header does
// not read is remembered as such, so that a page naming it does not read it each time. Bounded:
// when full it starts again empty. Safe from many threads.
class sizeMemo {
 public:
  struct Entry {
    std::string version;
    Size size;
    bool readable = false;
    bool resizable = false;  // Resizable
  };

  // Whether a size was read for `path` at `version`; it is then in `out`.
  bool Find(const std::string& path, const std::string& version, Entry& out) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.version != version) return false;
    out = it->second;
    return true;
  }

  // Remembers `entry` for `path`, in place of what was remembered for it.
  void Put(const std::string& path, Entry entry) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(path)) entries_.clear();
    entries_[path] = std::move(entry);
  }

 private:
  static constexpr size_t kMaxEntries = 4096;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The entry of the image `bytes` at `version`: its size (SizeOf) and whether it is Resizable.
sizeMemo::Entry EntryOf(std::string version, std::string_view bytes);

}  // namespace morgenfeld::images
