// The process's life: start, serve, and stop on a signal.
#pragma once

#include "internal/platform/errors/result.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// Logs "invalid settings" with the error and returns 1 when `settings` failed, before anything
// else. Otherwise builds the site for them (NewSite; returns 1 when that fails) and the admin
// listener (NewAdminServer), logs "Server started", applies LOG_LEVEL and serves until SIGTERM or
// SIGINT. The first such signal logs "Server stopping", stops the cache's refresh, and shuts the
// public server down gracefully: no new connections, idle ones closed, requests in flight finished
// for up to SHUTDOWN_GRACE; then the admin listener closes, "Server stopped" is logged at Info and
// the result is 0. A second signal ends the process at once with status 128 + the signal's number.
// Returns 1 when a listener cannot be opened ("Server failed to start"). SIGPIPE is ignored, so
// that a log reader or a client that goes away ends no more than the write to it. Each orderly exit
// waits up to log::kExitDrain for the log to take its last lines. Call once, from main: it takes
// over the handlers of these signals.
int Run(const platform::errors::Result<Settings>& settings);

}  // namespace morgenfeld::server
