/*
 * Keeps one atomic word telling whether calls may go to the server, with mutex-guarded errors
 * beside it. A stall stores the deadline of the back-off; the first Bypassed call to swap that for
 * kChecking must start the check, and its outcome comes back through Checked. The pause after a
 * refused dial shares only the mutex.
 */
#include "internal/platform/valkey/health.h"

#include <fmt/format.h>

namespace morgenfeld::platform::valkey {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

Health::Health(std::chrono::milliseconds backoff, std::chrono::milliseconds redialPause)
    : backoff_(backoff), redialPause_(redialPause) {}

Error Health::Bypassed(bool& check) {
  check = false;
  int64_t until = until_.load(std::memory_order_acquire);
  if (until == kInUse) return {};
  if (until != kChecking && nowNanos() >= until) {
    // Of the callers racing past the deadline one wins the exchange; all of them, the winner too,
    // still get the error.
    check = until_.compare_exchange_strong(until, kChecking, std::memory_order_acq_rel);
  }
  std::lock_guard lock(mu_);
  return bypassErr_;
}

void Health::Stalled(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    bypassErr_ = errors::Wrap(fmt::format("valkey: server bypassed after: {}", cause), cause);
  }
  until_.store(nowNanos() + backoff_.count(), std::memory_order_release);
}

void Health::Checked(const Error& err) {
  if (err) return Stalled(err);
  // A stall that was noticed while the check ran starts a back-off of its own, which stays.
  int64_t checking = kChecking;
  until_.compare_exchange_strong(checking, kInUse, std::memory_order_acq_rel);
}

Error Health::DialPaused() {
  std::lock_guard lock(mu_);
  if (dialErr_ && Clock::now() < dialRetryAt_) return dialErr_;
  return {};
}

void Health::DialFailed(const Error& err) {
  std::lock_guard lock(mu_);
  dialErr_ = err;
  dialRetryAt_ = Clock::now() + redialPause_;
}

}  // namespace morgenfeld::platform::valkey
