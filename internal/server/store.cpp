#include "internal/server/store.h"

#include <chrono>
#include <memory>
#include <string>

#include "internal/filesystem/cache.h"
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
constexpr auto kRefreshTime = std::chrono::hours(5);

// The WebDAV folder's URL: the deployment's origin and the fixed folder path.
std::string endpoint(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + kEndpointPath;
}

// The cached store over `store` when a Valkey client can be made, otherwise `store` itself.
std::shared_ptr<const filesystem::FS> cached(const Settings& settings,
                                             std::shared_ptr<filesystem::FS> store) {
  valkey::Options options;
  options.addresses = {settings.valkeyAddr};
  options.password = settings.valkeyPassword;
  auto [client, err] = valkey::Client::New(options);
  if (err) {
    mlog::Error("failed to create valkey client", {{"err", err}});
    return store;
  }
  return filesystem::NewCachedClient(store, client, kRefreshTime);
}

}  // namespace

std::shared_ptr<const filesystem::FS> OpenStore(const Settings& settings) {
  auto client =
      webdav::New(endpoint(settings.webdavOrigin), kUser, settings.webdavPassword, settings.caFile);
  if (auto err = client->Connect()) {
    mlog::Error("could not connect webdavClient", {{"err", err}});
  }
  return cached(settings, filesystem::NewWebDavStore(client));
}

}  // namespace morgenfeld::server
