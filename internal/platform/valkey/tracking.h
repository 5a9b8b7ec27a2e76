// Learning of writes to a group of keys over a connection of its own: Valkey's client-side
// caching in broadcast mode, with its invalidations redirected to the same connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::valkey {

// What a Tracking tells its owner.
enum class TrackingEvent {
  // Tracking is on (after the start or a reconnection); nothing before it can be known.
  Up,
  // A key that begins with the prefix was written or deleted, or the database was flushed.
  Invalidated,
  // The connection was lost or the server stopped answering its heartbeat; no invalidation
  // arrives until the next Up.
  Down,
};

// One connection that tracks the keys beginning with `prefix`, on a thread of its own: it dials
// the addresses of `options` in turn, authenticates with the password when one is set, turns
// tracking on (BCAST PREFIX, redirected to itself) and subscribes to the invalidation channel. A
// PING goes out every heartbeat; a reply that misses options.replyTimeout, a lost connection or a
// failed set-up drops the connection (Down) and dials again after a back-off that doubles from
// 50 ms up to one second. Failures are reported as events only: no log line, no password in any
// text.
class Tracking {
 public:
  // Starts the thread; `onEvent` is called on it, one event at a time, and must not block long.
  Tracking(Options options, std::string prefix, std::function<void(TrackingEvent)> onEvent);
  // Stops the thread and joins it; waits at most for one dial or one reply deadline. No event is
  // delivered once it returns.
  ~Tracking();
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // How often the heartbeat PING is sent.
  static constexpr std::chrono::milliseconds kHeartbeat{100};

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Tracking of `prefix` on whatever `client` routes to: the addresses of `options` (dialled in
// turn) for a single server, or every primary of a cluster, each on a Tracking of its own, since
// a key may move with its slot to another primary. What to track is looked at again every second;
// when it differs (a replica promoted, a single address found to be a cluster's node), the
// connections are made anew. Up once every connection is on, Down as soon as any is lost (and
// when they are made anew), Invalidated for a write seen on any. Events come one at a time.
class RoutedTracking {
 public:
  RoutedTracking(std::shared_ptr<const Client> client, Options options, std::string prefix,
                 std::function<void(TrackingEvent)> onEvent);
  // Stops the recheck and every tracking; no event is delivered once it returns.
  ~RoutedTracking();
  RoutedTracking(const RoutedTracking&) = delete;
  RoutedTracking& operator=(const RoutedTracking&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace morgenfeld::platform::valkey
