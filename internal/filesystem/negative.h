// A store that remembers for a while which paths its inner store answered with "not found", so
// that a missing page asked for again and again costs the inner store one call per while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/filesystem/changes.h"
#include "internal/filesystem/derived.h"
#include "internal/filesystem/model.h"

namespace morgenfeld::filesystem {

// How long and how much a NegativeCache keeps.
struct NegativeCacheOptions {
  // How long a "not found" is answered without asking again, counted from the inner store's
  // answer (a hit does not make it last longer).
  std::chrono::nanoseconds life = std::chrono::minutes(1);
  // Bounds on what is kept in all; past either, the least recently used entries go first.
  size_t maxEntries = 10000;
  // The paths and error texts kept, plus a fixed overhead per entry.
  size_t maxBytes = size_t{4} << 20;
  // Independent parts with a lock each, so that the I/O threads seldom wait for one another; a
  // path always lands in the same part, and each part keeps its share of the bounds.
  size_t shards = 8;
  // The clock the life is measured on; empty for std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // What a kept answer also follows: once its version moves on, every answer kept before is
  // asked again. Null: the life alone.
  std::shared_ptr<const Changes> changes;
};

// Passes every call to the inner store, except those for a path whose same call the inner store
// answered with the not-found signal (IsNotFound) within the life and at the version of the
// site's content now (NegativeCacheOptions::changes): those get that error again at once. Only
// not-found answers are kept; successes and failures never are. Safe from many threads and tasks at
// once.
class NegativeCache : public FS {
 public:
  NegativeCache(std::shared_ptr<const FS> inner, NegativeCacheOptions options = {});
  ~NegativeCache() override;
  NegativeCache(const NegativeCache&) = delete;
  NegativeCache& operator=(const NegativeCache&) = delete;

  Result<std::string> Read(const std::string& path) const override;
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override;
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override;

  // The entries kept now, expired ones that were not yet dropped among them, and their bytes as
  // counted against maxBytes.
  size_t Entries() const;
  size_t Bytes() const;

 private:
  enum class Op : uint8_t { Read, ReadDir, Stat };
  class Shard;

  // The kept not-found error of `op` at `path`, if one is kept and still alive.
  std::optional<Error> find(Op op, std::string_view path) const;
  // Keeps `err` for `op` at `path` when it is the not-found signal, asked at version `asked`.
  void keep(Op op, const std::string& path, const Error& err, uint64_t asked) const;
  // The version of the site's content now; 0 without changes to follow.
  uint64_t version() const;
  Shard& shardOf(std::string_view path) const;
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<const FS> inner_;
  NegativeCacheOptions options_;
  std::unique_ptr<Shard[]> shards_;
  // All entries of all shards; lets a lookup skip every lock while nothing is kept.
  mutable std::atomic<size_t> entries_{0};
};

// A NegativeCache over `inner`. When `inner` is also a DerivedStore (the Valkey cache), so is the
// result, passing those calls on, so that consumers that look for one still find it. Never fails.
std::shared_ptr<const NegativeCache> NewNegativeCache(std::shared_ptr<const FS> inner,
                                                      NegativeCacheOptions options = {});

}  // namespace morgenfeld::filesystem
