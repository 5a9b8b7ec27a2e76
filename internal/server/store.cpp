#include "internal/server/store.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/changes.h"
#include "internal/filesystem/counting.h"
#include "internal/filesystem/webdavstore.h"
#include "internal/platform/log/log.h"
#include "internal/platform/valkey/valkey.h"
#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::server {

namespace {

namespace mlog = platform::log;
namespace valkey = platform::valkey;
namespace webdav = platform::webdav;

constexpr const char* kEndpointPath = "/remote.php/dav/files/test/website";
constexpr const char* kUser = "test";

// The WebDAV folder's URL: the deployment's origin and the fixed folder path.
std::string endpoint(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + kEndpointPath;
}

// This instance's name among several on one Valkey: "<hostname>:<pid>".
std::string instanceName() {
  std::array<char, 256> host{};
  // gethostname may leave a truncated name unterminated.
  if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') {
    return "morgenfeld:" + std::to_string(getpid());
  }
  return std::string(host.data()) + ":" + std::to_string(getpid());
}

// The cache over `store` (null when no Valkey client can be made) and, in content mode, the
// site's Changes: over the cache's Valkey, or a watch of `uncounted`, the store below the counts,
// so that watching adds nothing to the store's calls and checks that visitors cause.
void openCache(const Settings& settings, std::shared_ptr<filesystem::FS> store,
               std::shared_ptr<const filesystem::FS> uncounted, Store& out) {
  valkey::Options options;
  options.addresses = settings.valkeyAddrs;
  options.password = settings.valkeyPassword;
  auto [client, err] = valkey::Client::New(options);
  if (err) mlog::Error("failed to create valkey client", {{"err", err}});
  if (!settings.contentMode()) {
    // No lease: placeholder mode sends Valkey the commands it always has, and each instance
    // refreshes on its own.
    if (client) out.cache = filesystem::NewCachedClient(store, client, settings.refreshPeriod);
    return;
  }
  if (!client) {
    out.changes = filesystem::NewLocalChanges(std::move(uncounted), settings.watchPeriod);
    return;
  }
  out.changes = filesystem::NewValkeyChanges(client, options);
  filesystem::CacheOptions cacheOptions =
      filesystem::ContentCacheOptions(settings.refreshPeriod, settings.watchPeriod);
  cacheOptions.changes = out.changes;
  cacheOptions.leaseInstance = instanceName();
  out.cache = filesystem::NewCachedClient(store, client, cacheOptions);
}

}  // namespace

Store OpenStore(const Settings& settings) {
  auto stats = std::make_shared<StoreStats>();
  auto client =
      webdav::New(endpoint(settings.webdavOrigin), kUser, settings.webdavPassword, settings.caFile);
  auto err = client->Connect();
  if (err) mlog::Error("could not connect webdavClient", {{"err", err}});
  stats->Connected(err);
  auto uncounted = filesystem::NewWebDavStore(client);
  auto webdavStore = filesystem::NewCountingStore(uncounted, stats);
  Store store;
  openCache(settings, webdavStore, uncounted, store);
  store.fs = store.cache ? std::shared_ptr<const filesystem::FS>(store.cache) : webdavStore;
  store.stats = std::move(stats);
  return store;
}

}  // namespace morgenfeld::server
