// The page the admin listener's /metrics serves.
#pragma once

#include "internal/platform/metrics/metrics.h"
#include "internal/server/server.h"

namespace morgenfeld::server {

// The families of `site`, read at each scrape: the public server's request metrics and open
// connections, the cache's hits, misses, errors and refresh passes (only with a cache), the
// WebDAV store's calls, failures and "not found" answers by operation, and the process's start
// time. The registry reads `site`, which must outlive it. Call at start-up.
platform::metrics::Registry SiteMetrics(const Site& site);

}  // namespace morgenfeld::server
