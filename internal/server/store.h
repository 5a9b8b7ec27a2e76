// The content store the site reads: the WebDAV folder of the cloud store, cached in Valkey when
// a Valkey client can be made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/model.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// The calls of the WebDAV store and their outcomes, for the admin listener. Thread-safe.
class StoreStats {
 public:
  enum class Op { Read, ReadDir, Stat };

  // The outcome of the store's last call, or of the start-up connection check until the first
  // call. Before either, not ok and no time.
  struct Check {
    bool ok = false;
    // The error's text; empty when ok.
    std::string error;
    std::chrono::system_clock::time_point when;
  };

  // Calls of `op`; of these, the ones that failed (any error but "not found") and the ones the
  // store answered with "not found" (filesystem::IsNotFound: a missing file, or a refusal of the
  // name asked for), which count as answers, not failures.
  uint64_t Calls(Op op) const { return calls_[index(op)].Value(); }
  uint64_t Failures(Op op) const { return failures_[index(op)].Value(); }
  uint64_t NotFound(Op op) const { return notFound_[index(op)].Value(); }
  Check LastCheck() const;

  // Counts a call of `op` that returned `err` (empty for success) and makes it the last check;
  // a call refused before anything was sent (a filesystem::InvalidNameError) is neither.
  void Record(Op op, const filesystem::Error& err);
  // Makes the connection check's `err` (empty for success) the last check.
  void Connected(const filesystem::Error& err);

 private:
  static size_t index(Op op) { return static_cast<size_t>(op); }
  void check(bool ok, const filesystem::Error& err);

  platform::metrics::Counter calls_[3];
  platform::metrics::Counter failures_[3];
  platform::metrics::Counter notFound_[3];
  mutable std::mutex mu_;
  Check last_;  // guarded by mu_
};

// The opened store and the parts of it that operations look at.
struct Store {
  // What the site reads: the cache over the WebDAV store, or the WebDAV store itself.
  std::shared_ptr<const filesystem::FS> fs;
  // The cache, or null when the site runs uncached.
  std::shared_ptr<filesystem::CachedClient> cache;
  // The WebDAV store's calls, below the cache: its misses and refresh passes, or every read of
  // an uncached site.
  std::shared_ptr<const StoreStats> stats;
};

// The WebDAV store client for the folder "/remote.php/dav/files/test/website" on
// `settings.webdavOrigin` (user "test"), after its connection check (a failed check is logged,
// "could not connect webdavClient", and the same client used; either way it is the first last
// check of `stats`), wrapped in the cached store with the refresh period of RefreshPeriodOf when
// a Valkey client for `settings.valkeyAddr` can be made (otherwise logged, "failed to create
// valkey client", and the store used uncached for the process's life). Never fails; blocks until
// both outside services answered or failed. Call at start-up.
Store OpenStore(const Settings& settings);

}  // namespace morgenfeld::server
