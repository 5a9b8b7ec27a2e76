/*
 * Spreads counts over shards, so that threads seldom write the same cache line, and sums them on
 * reading. A thread keeps one shard index for every Shards object; CounterTable makes its counters
 * on demand without a lock.
 */
#include <algorithm>
#include <bit>
#include <thread>

#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::platform::metrics {

namespace detail {

size_t ShardCount() {
  static const size_t count = [] {
    // hardware_concurrency may return 0. 12 cores give 24, rounded up to 32 shards.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(std::bit_ceil(2 * cores), 16, 256);
  }();
  return count;
}

size_t ThisShard() {
  static std::atomic<size_t> next{0};
  // Past ShardCount() threads the index wraps and shards are shared, so updates must stay atomic.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % ShardCount();
  return shard;
}

// Rounds up to whole lines: 9 words take 2. make_unique zeroes them, which also reads as a sum of
// 0.0.
Shards::Shards(size_t words)
    : linesPerShard_(std::max<size_t>(1, (words + kWordsPerLine - 1) / kWordsPerLine)),
      lines_(std::make_unique<Line[]>(ShardCount() * linesPerShard_)) {}

Shards::~Shards() = default;

uint64_t Shards::Sum(size_t i) const {
  uint64_t sum = 0;
  for (size_t s = 0; s < ShardCount(); ++s) sum += Word(s, i).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace detail

CounterTable::CounterTable(size_t size)
    : size_(size), slots_(std::make_unique<std::atomic<Counter*>[]>(size)) {}

CounterTable::~CounterTable() {
  for (size_t i = 0; i < size_; ++i) delete slots_[i].load();
}

Counter& CounterTable::At(size_t i) {
  std::atomic<Counter*>& slot = slots_[i];
  if (Counter* made = slot.load(std::memory_order_acquire)) return *made;
  // The first users race to make it; the one that loses drops its own.
  auto fresh = std::make_unique<Counter>();
  Counter* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  // The failed exchange has left the winner's counter in expected.
  return *expected;
}

void CounterTable::ForEach(const std::function<void(size_t i, uint64_t value)>& visit) const {
  for (size_t i = 0; i < size_; ++i) {
    if (const Counter* made = slots_[i].load(std::memory_order_acquire)) visit(i, made->Value());
  }
}

}  // namespace morgenfeld::platform::metrics
