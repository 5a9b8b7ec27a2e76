// Whole answers of the content site kept in process memory, each for the version of the site's
// content it was made at, within a bound of bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/codec/time.h"
#include "internal/platform/http/http.h"
#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::server {

// One kept answer with what it holds for.
struct KeptAnswer {
  // The answer as it goes out: status 200 or 404, its fields and its body.
  std::shared_ptr<const platform::http::PreparedAnswer> full;
  // Its 304 for a client that holds `tag`; null for an answer without a tag.
  std::shared_ptr<const platform::http::PreparedAnswer> notModified;
  // The ETag of `full`; empty for none.
  std::string tag;
  // The version of the site's content (filesystem::Changes) it was made at; never 0.
  uint64_t version = 0;
  // When a publishing rule it was made under changes its verdict; none when none will.
  std::optional<platform::codec::Time> until;

  // The memory it holds, roughly.
  size_t Bytes() const;
};

// The kept answers by key, least recently used first out once they hold more than the bound.
// Entries of another version than the one asked for are dead: a lookup passes them by, and the
// next answer kept beside them drops them. Safe from many threads; a lookup takes a shared lock
// of one of several parts.
class AnswerMemory {
 public:
  // Keeps `maxBytes` at most (keys and answers), in `shards` parts of an equal share each.
  explicit AnswerMemory(size_t maxBytes, size_t shards = 16);
  ~AnswerMemory();
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  // The answer kept under `key` when it was made at `version` and still holds at `now()` (asked
  // only of an answer with a time of its own); null otherwise. Counts a hit; a caller counts
  // the misses that matter to it with Missed.
  std::shared_ptr<const KeptAnswer> Find(std::string_view key, uint64_t version,
                                         const std::function<platform::codec::Time()>& now) const;
  // Keeps `answer` under `key` in place of what was kept there, after dropping the answers of
  // other versions from its part and, while the part would hold more than its share, the least
  // recently used ones. An answer larger than a part's share is not kept.
  void Keep(std::string key, std::shared_ptr<const KeptAnswer> answer) const;
  // Counts a request for an answer that could have been kept but was not found.
  void Missed() const { misses_.Add(); }

  uint64_t Hits() const { return hits_.Value(); }
  uint64_t Misses() const { return misses_.Value(); }
  // Answers dropped to stay within the bound.
  uint64_t Evictions() const { return evictions_.Value(); }
  // Answers dropped because the site changed (another version) or their time was up.
  uint64_t Invalidations() const { return invalidations_.Value(); }
  // The bytes and answers kept now, dead ones not yet dropped among them.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t Entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  class Shard;
  Shard& shardOf(std::string_view key) const;

  size_t shards_;
  std::unique_ptr<Shard[]> parts_;
  mutable platform::metrics::Counter hits_;
  mutable platform::metrics::Counter misses_;
  mutable platform::metrics::Counter evictions_;
  mutable platform::metrics::Counter invalidations_;
  mutable std::atomic<size_t> bytes_{0};
  mutable std::atomic<size_t> entries_{0};
};

}  // namespace morgenfeld::server
