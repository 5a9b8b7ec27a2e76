// The memory that the request headers being read on all connections of one server may hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morgenfeld::platform::http::detail {

// A count of bytes shared by the connections of all loops, which never passes its limit.
// Thread-safe.
class HeaderBudget {
 public:
  explicit HeaderBudget(size_t limit) : limit_(static_cast<int64_t>(limit)) {}

  // Takes `bytes` of what is left; false, taking nothing, when less than that is left.
  bool Take(size_t bytes) {
    const auto want = static_cast<int64_t>(bytes);
    int64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (want > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + want, std::memory_order_relaxed));
    return true;
  }
  // Gives back `bytes` taken before.
  void Give(size_t bytes) {
    held_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  // The bytes taken now.
  int64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

}  // namespace morgenfeld::platform::http::detail
