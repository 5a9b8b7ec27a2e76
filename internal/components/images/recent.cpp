/*
 * Keeps image bytes by recency of use, bounded sets of keys, and what an image's bytes tell of its
 * size. RecentForms finds its list nodes through a map of iterators; list, map and byte count
 * change together under one mutex. drop counts on its caller holding that mutex.
 */
#include "internal/components/images/recent.h"

namespace morgenfeld::images {

std::shared_ptr<const std::string> RecentForms::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  // Splicing moves the node without invalidating the iterator in byKey_.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void RecentForms::Put(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (bytes == nullptr) return;
  std::lock_guard lock(mu_);
  // The old entry goes first, so new bytes turned down as too large leave nothing stale.
  if (auto it = byKey_.find(key); it != byKey_.end()) drop(it->second);
  // One large form would push out many small ones that are asked for as often.
  if (bytes->size() > limit_ / 4) return;
  while (!order_.empty() && bytes_ + bytes->size() > limit_) drop(std::prev(order_.end()));
  bytes_ += bytes->size();
  order_.emplace_front(key, std::move(bytes));
  byKey_.emplace(key, order_.begin());
}

size_t RecentForms::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void RecentForms::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->second->size();
  // The key lives in the node, so the node goes last.
  byKey_.erase(it->first);
  order_.erase(it);
}

bool KeySet::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

bool KeySet::Add(const std::string& key) {
  std::lock_guard lock(mu_);
  if (keys_.size() >= limit_ && !keys_.contains(key)) keys_.clear();
  return keys_.insert(key).second;
}

sizeMemo::Entry EntryOf(std::string version, std::string_view bytes) {
  auto [size, err] = SizeOf(bytes);
  return {std::move(version), size, !err, !err && Resizable(bytes)};
}

}  // namespace morgenfeld::images
