/*
 * Counts observations into per-thread shards and adds the shards up on reading. Observe changes
 * one bucket word and the sum word of its shard; Read turns the separate bucket counts into
 * cumulative ones.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::platform::metrics {

namespace {

std::vector<double> checked(std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      throw std::invalid_argument("histogram bounds must be finite and strictly ascending");
    }
  }
  return bounds;
}

}  // namespace

// bounds_ is initialized before shards_, which needs its size: 3 bounds give 5 words per shard,
// for 3 buckets, +Inf and the sum.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(checked(std::move(bounds))), shards_(bounds_.size() + 2) {}

void Histogram::Observe(double value) {
  // With bounds {1, 5}, 5 lands in bucket 1 and 7 in bucket 2 (+Inf). NaN needs its own case,
  // since lower_bound would put it in bucket 0.
  const size_t bucket =
      std::isnan(value)
          ? bounds_.size()
          : size_t(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  const size_t shard = detail::ThisShard();
  shards_.Word(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  // The sum is a double kept as its bits; the shard is (nearly always) this thread's alone, so
  // the exchange succeeds at the first try.
  std::atomic<uint64_t>& sum = shards_.Word(shard, bounds_.size() + 1);
  uint64_t old = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(old,
                                    std::bit_cast<uint64_t>(std::bit_cast<double>(old) + value),
                                    std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t b = 0; b <= bounds_.size(); ++b) {
    running += shards_.Sum(b);
    s.cumulative[b] = running;
  }
  // Taken from the buckets, so it equals the +Inf entry even while Observe runs.
  s.count = running;
  for (size_t shard = 0; shard < detail::ShardCount(); ++shard) {
    s.sum += std::bit_cast<double>(
        shards_.Word(shard, bounds_.size() + 1).load(std::memory_order_relaxed));
  }
  return s;
}

}  // namespace morgenfeld::platform::metrics
