// Knowing that the site's content changed, on every instance that shares one Valkey, or on this
// one alone when there is none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/filesystem/model.h"
#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::filesystem {

// The version of the site's content as every instance on one Valkey sees it.
class Changes {
 public:
  virtual ~Changes() = default;
  // A number that changes whenever anything an answer could have been built from may have
  // changed; 0 while nobody can tell (the invalidation connection is lost or Valkey does not
  // answer), when nothing may be kept. A new nonzero value when it is back, never one used
  // before by this process. One atomic load; any thread, lock-free.
  virtual uint64_t Version() const = 0;
  // Reports a change found on this instance: Version() moves on at once here, and on every other
  // instance on the same Valkey within 100 ms. Any thread or task; never blocks longer than one
  // Valkey reply deadline.
  virtual void Changed() const = 0;
};

// The key an instance that found a change increments; every instance tracks it. It begins with
// the cache's prefix, so that the admin flush, which deletes the cache, is heard as a change too.
inline constexpr std::string_view changedKey = "webdav:changed";

// Changes over Valkey: Changed() increments changedKey through `client`, and a connection of its
// own (to the addresses of `options`, with its password) tracks that key, hearing every instance's
// increments and every FLUSHALL or FLUSHDB. Version() is 0 until the tracking is on, and again
// whenever the connection is lost or its heartbeat goes unanswered (within the reply deadline of
// `options` after a PING sent every 100 ms). Over a Valkey Cluster (client->IsCluster()), every
// primary is tracked on a connection of its own, the version is 0 unless all of them are on, and
// the primaries are looked at again every second (a promoted replica, or a client that found its
// one address to be a cluster's node, is tracked from then on).
// Never fails; the tracking redials in the background. The destructor stops and joins the
// tracking threads.
std::shared_ptr<const Changes> NewValkeyChanges(
    std::shared_ptr<const platform::valkey::Client> client, platform::valkey::Options options);

// Changes of one instance without Valkey: every folder of `store` (the root and all below it) is
// listed at once, in the calling thread, and then every `period` by a task, and a listing whose
// names or versions differ from the previous one moves the version on. Version() is 0 until a
// listing has completed; a listing that fails keeps the version as it was. Changed() moves it on at
// once (once there is one). The destructor stops the listing and joins its thread. `period` greater
// than zero.
std::shared_ptr<const Changes> NewLocalChanges(std::shared_ptr<const FS> store,
                                               std::chrono::nanoseconds period);

}  // namespace morgenfeld::filesystem
