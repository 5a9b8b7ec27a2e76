/*
 * Spreads kept answers over parts picked by the key's hash, each with its own lock, map and byte
 * budget. A lookup holds its part's lock shared and changes nothing but an atomic use mark, so
 * removal is left to the next insertion, which holds the lock alone. That insertion clears dead
 * entries first, then the one it replaces, then the least recently used until the new answer fits.
 * The parts also update the totals of the owning AnswerMemory, which are read without a lock.
 */
#include "internal/server/answer_memory.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace morgenfeld::server {

namespace codec = platform::codec;

namespace {

// What a kept entry costs beside its key and answer: the map's node, the control blocks.
constexpr size_t kEntryOverhead = 160;

// Transparent, together with std::equal_to<>, so that a lookup by string_view builds no
// std::string.
struct keyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The clock is asked only when the version matches and a time is set. An answer whose `until`
// equals now is already dead.
bool stillHolds(const KeptAnswer& answer, uint64_t version,
                const std::function<codec::Time()>& now) {
  return answer.version == version && (!answer.until || answer.until->After(now()));
}

}  // namespace

size_t KeptAnswer::Bytes() const {
  size_t n = sizeof(*this) + tag.size();
  if (full) n += full->Bytes();
  if (notModified) n += notModified->Bytes();
  return n;
}

class AnswerMemory::Shard {
 public:
  size_t maxBytes = 0;

  std::shared_ptr<const KeptAnswer> find(std::string_view key, uint64_t version,
                                         const std::function<codec::Time()>& now) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    // A dead entry stays in the map here, since erasing needs the exclusive lock.
    if (it == entries_.end() || !stillHolds(*it->second.answer, version, now)) return nullptr;
    // Written only when it moves, so that a page asked for by every thread stays a line they
    // all read.
    const uint64_t tick = tick_.load(std::memory_order_relaxed);
    if (it->second.used.load(std::memory_order_relaxed) != tick) {
      it->second.used.store(tick, std::memory_order_relaxed);
    }
    return it->second.answer;
  }

  // Keeps `answer`, counting what it drops and what it holds in `memory`'s totals.
  void keep(std::string key, std::shared_ptr<const KeptAnswer> answer,
            const std::function<codec::Time()>& now, const AnswerMemory& memory) {
    const size_t bytes = key.size() + answer->Bytes() + kEntryOverhead;
    // Checked before anything is dropped. It also ensures that the eviction loop below can make
    // enough room.
    if (bytes > maxBytes) return;
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool dead = !stillHolds(*it->second.answer, answer->version, now);
      if (dead) memory.invalidations_.Add();
      it = dead ? drop(it, memory) : std::next(it);
    }
    // Removed before the bound is measured, so that the old answer's bytes push nothing else out.
    // A replacement counts as neither eviction nor invalidation.
    if (auto it = entries_.find(key); it != entries_.end()) drop(it, memory);
    while (bytes_ + bytes > maxBytes && !entries_.empty()) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.used.load(std::memory_order_relaxed) <
               b.second.used.load(std::memory_order_relaxed);
      });
      drop(oldest, memory);
      memory.evictions_.Add();
    }
    // Only insertions advance the tick, so recency is coarse: with A kept at 1 and B at 2, a
    // lookup of A marks it 2 as well, and the two tie.
    const uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
    // An entry holds an atomic and cannot be moved, so it is built in place and then filled.
    auto [it, added] = entries_.try_emplace(std::move(key));
    it->second.answer = std::move(answer);
    it->second.bytes = bytes;
    it->second.used.store(tick, std::memory_order_relaxed);
    bytes_ += bytes;
    memory.bytes_.fetch_add(bytes, std::memory_order_relaxed);
    memory.entries_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct entry {
    std::shared_ptr<const KeptAnswer> answer;
    size_t bytes = 0;
    // The part's tick when it was last used: the higher, the more recent.
    std::atomic<uint64_t> used{0};
  };
  using entryMap = std::unordered_map<std::string, entry, keyHash, std::equal_to<>>;

  // Needs mu_ held exclusively. Subtracts the size recorded at insertion, before erasing the entry
  // that holds it.
  entryMap::iterator drop(entryMap::iterator it, const AnswerMemory& memory) {
    bytes_ -= it->second.bytes;
    memory.bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    memory.entries_.fetch_sub(1, std::memory_order_relaxed);
    return entries_.erase(it);
  }

  std::shared_mutex mu_;
  entryMap entries_;  // guarded by mu_
  size_t bytes_ = 0;  // guarded by mu_
  std::atomic<uint64_t> tick_{0};
};

AnswerMemory::AnswerMemory(size_t maxBytes, size_t shards)
    : shards_(std::max<size_t>(shards, 1)), parts_(std::make_unique<Shard[]>(shards_)) {
  // Rounds down: 100 bytes over 16 parts gives each 6.
  for (size_t i = 0; i < shards_; ++i) parts_[i].maxBytes = maxBytes / shards_;
}

// Defined here because Shard is incomplete in the header.
AnswerMemory::~AnswerMemory() = default;

AnswerMemory::Shard& AnswerMemory::shardOf(std::string_view key) const {
  return parts_[keyHash{}(key) % shards_];
}

std::shared_ptr<const KeptAnswer> AnswerMemory::Find(
    std::string_view key, uint64_t version, const std::function<codec::Time()>& now) const {
  std::shared_ptr<const KeptAnswer> found = shardOf(key).find(key, version, now);
  if (found) hits_.Add();
  return found;
}

void AnswerMemory::Keep(std::string key, std::shared_ptr<const KeptAnswer> answer) const {
  if (answer == nullptr || answer->full == nullptr || answer->version == 0) return;
  // Picked before `key` is moved from below.
  Shard& shard = shardOf(key);
  // Asked once for the whole part, and only of an answer with a time of its own.
  std::optional<codec::Time> at;
  const std::function<codec::Time()> now = [&at] {
    if (!at) at = codec::Now();
    return *at;
  };
  shard.keep(std::move(key), std::move(answer), now, *this);
}

}  // namespace morgenfeld::server
