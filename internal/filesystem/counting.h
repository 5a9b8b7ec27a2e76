// Counting the calls a store answers, for the admin listener: how many, how many failed, and
// how the last one went.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/filesystem/model.h"
#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::filesystem {

// The calls of a store and their outcomes. Thread-safe.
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
  // store answered with "not found" (IsNotFound: a missing file, or a refusal of the name asked
  // for), which count as answers, not failures.
  uint64_t Calls(Op op) const { return calls_[index(op)].Value(); }
  uint64_t Failures(Op op) const { return failures_[index(op)].Value(); }
  uint64_t NotFound(Op op) const { return notFound_[index(op)].Value(); }
  Check LastCheck() const;

  // Counts a call of `op` that returned `err` (empty for success) and makes it the last check;
  // a call refused before anything was sent (an InvalidNameError) is neither.
  void Record(Op op, const Error& err);
  // Makes the connection check's `err` (empty for success) the last check.
  void Connected(const Error& err);

 private:
  static size_t index(Op op) { return static_cast<size_t>(op); }
  void check(bool ok, const Error& err);

  platform::metrics::Counter calls_[3];
  platform::metrics::Counter failures_[3];
  platform::metrics::Counter notFound_[3];
  mutable std::mutex mu_;
  Check last_;  // guarded by mu_
};

// A store that passes every call to `inner` and records it in `stats`. Never fails itself;
// safe from many threads as `inner` is.
std::shared_ptr<FS> NewCountingStore(std::shared_ptr<const FS> inner,
                                     std::shared_ptr<StoreStats> stats);

}  // namespace morgenfeld::filesystem
