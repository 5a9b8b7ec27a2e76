// The admin listener: health, readiness, metrics and cache control for the operator, on an
// address of its own that the public port never serves.
#pragma once

#include <atomic>
#include <memory>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"
#include "internal/server/server.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// The admin server on `settings.adminAddr`, not yet listening, or null when ADMIN_ADDR is unset;
// fails when a route cannot be registered (logged where it failed).
// It reads `site` (which must outlive it) and answers /healthz with 503 once `stopping` is true.
// When ADMIN_TOKEN is set, every request must carry it as "Authorization: Bearer TOKEN". Call
// once, at start-up.
platform::errors::Result<std::unique_ptr<platform::http::Server>> NewAdminServer(
    const Settings& settings, const Site& site, const std::atomic<bool>& stopping);

}  // namespace morgenfeld::server
