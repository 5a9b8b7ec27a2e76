// The content store the site reads: the WebDAV folder of the cloud store, cached in Valkey when
// a Valkey client can be made.
#pragma once

#include <memory>

#include "internal/filesystem/model.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// The WebDAV store client for the folder "/remote.php/dav/files/test/website" on
// `settings.webdavOrigin` (user "test"), after its connection check (a failed check is logged,
// "could not connect webdavClient", and the same client used), wrapped in the cached store with
// a 5-hour refresh when a Valkey client for `settings.valkeyAddr` can be made (otherwise logged,
// "failed to create valkey client", and the store used uncached for the process's life). Never
// fails; blocks until both outside services answered or failed. Call at start-up.
std::shared_ptr<const filesystem::FS> OpenStore(const Settings& settings);

}  // namespace morgenfeld::server
