// The content store the site reads: the WebDAV folder of the cloud store, cached in Valkey when
// a Valkey client can be made.
#pragma once

#include <memory>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/changes.h"
#include "internal/filesystem/counting.h"
#include "internal/filesystem/model.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// The counts of the WebDAV store's calls, for the admin listener.
using filesystem::StoreStats;

// The opened store and the parts of it that operations look at.
struct Store {
  // What the site reads: the cache over the WebDAV store, or the WebDAV store itself.
  std::shared_ptr<const filesystem::FS> fs;
  // The cache, or null when the site runs uncached.
  std::shared_ptr<filesystem::CachedClient> cache;
  // The version of the site's content, in content mode only (null in placeholder mode): over
  // Valkey when the cache's client was made, else a watch of the uncached store.
  std::shared_ptr<const filesystem::Changes> changes;
  // The WebDAV store's calls, below the cache: its misses and refresh passes, or every read of
  // an uncached site.
  std::shared_ptr<const StoreStats> stats;
};

// The WebDAV store client for the folder "/remote.php/dav/files/test/website" on
// `settings.webdavOrigin` (user "test"), after its connection check (a failed check is logged,
// "could not connect webdavClient", and the same client used; either way it is the first last
// check of `stats`), wrapped in the cached store with the refresh period of RefreshPeriodOf when
// a Valkey client for `settings.valkeyAddrs` can be made (in content mode with the watch of
// `settings.watchPeriod`, the content site's retention, ContentCacheOptions, and the ticks' leases
// under the instance name "<hostname>:<pid>", so that of several instances on one Valkey one runs
// each tick's passes; placeholder mode takes no lease) (otherwise logged,
// "failed to create valkey client", and the store used uncached for the process's life). In
// content mode also the site's Changes: over the same Valkey address and password, or, uncached,
// NewLocalChanges over the store every `settings.watchPeriod`. Never fails; blocks until both
// outside services answered or failed. Call at start-up.
Store OpenStore(const Settings& settings);

}  // namespace morgenfeld::server
