// Whether a client's calls may go to its server: shared by the connections of all loops. Not
// part of the package's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::valkey {

// A server that let a reply miss its deadline is bypassed: calls fail at once for a back-off,
// and then, while they go on failing at once, one check in the background (a dial with its
// greeting) decides whether the server is used again. Independently, a refused dial pauses the
// dials that follow for a while. Thread-safe.
class Health {
 public:
  Health(std::chrono::milliseconds backoff, std::chrono::milliseconds redialPause);

  // Empty while calls may go to the server; otherwise the error they fail with. `check` is set
  // for the one caller that has to start the background check, once the back-off has run out.
  Error Bypassed(bool& check);
  // A reply or a greeting missed its deadline: bypass the server for the back-off.
  void Stalled(const Error& cause);
  // The outcome of the background check: no error means the server is used again.
  void Checked(const Error& err);

  // The error of the last dial while dials pause after it; empty otherwise.
  Error DialPaused();
  void DialFailed(const Error& err);

 private:
  static constexpr int64_t kInUse = 0;
  static constexpr int64_t kChecking = INT64_MAX;

  const std::chrono::nanoseconds backoff_;
  const std::chrono::nanoseconds redialPause_;
  // kInUse, kChecking, or the steady-clock nanoseconds at which the back-off ends.
  std::atomic<int64_t> until_{kInUse};

  std::mutex mu_;  // guards the fields below
  Error bypassErr_;
  Error dialErr_;
  std::chrono::steady_clock::time_point dialRetryAt_;
};

}  // namespace morgenfeld::platform::valkey
