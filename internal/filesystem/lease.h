// A lease in Valkey: one key whose value names the instance that holds it until it expires, so
// that of several instances on one Valkey only one does a periodic job.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/filesystem/cache.h"

namespace morgenfeld::filesystem {

// The leases of the cache's tickers. Outside "webdav:", so that Flush, the passes' SCANs and the
// change tracking never meet them.
inline constexpr std::string_view refreshLeaseKey = "morgenfeld:lease:refresh";
inline constexpr std::string_view watchLeaseKey = "morgenfeld:lease:watch";

// What one attempt to take a lease found.
struct LeaseTake {
  enum class State { Taken, Held, Failed };
  State state = State::Failed;
  // The holder's token when Held.
  std::string holder;
  // Valkey's error when Failed.
  Error err;
};

// One instance's lease on one key. Its token is "<instance>:<random 64-bit hex>", made once, so
// that only this object ever renews or releases what it took. Thread-safe.
class Lease {
 public:
  // A lease on `key` for the instance named `instance`. Never fails.
  Lease(std::shared_ptr<const valkeyClient> client, std::string key, std::string_view instance);

  // Takes the lease for `hold` when no one holds it (SET NX PX ... GET), or when this object
  // still holds it (then renewed): Taken, Held with the holder's token, or Failed with Valkey's
  // error. Runs in the calling task, or blocks.
  LeaseTake Take(std::chrono::milliseconds hold) const;
  // Gives the lease a full `hold` from now if this object still holds it: true when it does,
  // false when it is gone or another holds it, or Valkey's error. Runs in the calling task, or
  // blocks.
  Result<bool> Renew(std::chrono::milliseconds hold) const;
  // Deletes the key if this object holds it: true when it did, false when it was gone or
  // another's, or Valkey's error. Sends nothing when no Take succeeded since the last Release.
  // Runs in the calling task, or blocks.
  Result<bool> Release() const;
  // Whether a Take succeeded since the last Release (the lease may have run out since).
  bool MayHold() const { return taken_.load(); }

  const std::string& key() const { return key_; }
  const std::string& token() const { return token_; }

 private:
  // Runs `script` on the key with the token and `more` as arguments; its integer reply is 1.
  Result<bool> compared(std::string_view script, std::string_view more) const;

  std::shared_ptr<const valkeyClient> client_;
  std::string key_;
  std::string token_;
  mutable std::atomic<bool> taken_{false};
};

// The instance's name in a lease token: the token without its random part.
std::string_view InstanceOfToken(std::string_view token);

// How long a ticker of `period` holds its lease: the period less a margin of a tenth of it, at
// most one second, so that it runs out just before the holder's own next tick; at least 1 ms.
std::chrono::milliseconds LeaseHoldOf(std::chrono::nanoseconds period);

}  // namespace morgenfeld::filesystem
