#include <chrono>
#include <memory>
#include <string>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/filesystem/cache.h"
#include "internal/filesystem/webdavstore.h"
#include "internal/handlers/handlehome/handlehome.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/log/log.h"
#include "internal/platform/valkey/valkey.h"
#include "internal/platform/webdav/webdav.h"
#include "internal/server/delivery.h"
#include "internal/server/server.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;
namespace mlog = platform::log;
namespace valkey = platform::valkey;
namespace webdav = platform::webdav;

constexpr const char* kEndpointPath = "/remote.php/dav/files/test/website";
constexpr const char* kUser = "test";
constexpr auto kRefreshTime = std::chrono::hours(5);
constexpr auto kMaxAge = std::chrono::seconds(45);

// The WebDAV folder's URL: the deployment's origin and the fixed folder path.
std::string endpoint(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + kEndpointPath;
}

// The cached store over `store` when a Valkey client can be made, otherwise
// `store` itself. The choice is made once: an unreachable Valkey leaves the
// site uncached for the process's life.
std::shared_ptr<const filesystem::FS> contentStore(const Settings& settings,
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

http::Handler registerOther(const Settings& settings) {
  auto mux = std::make_shared<http::ServeMux>();

  auto client =
      webdav::New(endpoint(settings.webdavOrigin), kUser, settings.webdavPassword, settings.caFile);
  if (auto err = client->Connect()) {
    mlog::Error("could not connect webdavClient", {{"err", err}});
  }
  auto store = contentStore(settings, filesystem::NewWebDavStore(client));

  // The home handlers refer to the catalogue, so the site handler below keeps
  // it alive.
  auto pages = std::make_shared<const page::Service>(page::New(store, settings.placeholderOrigin));
  // The page handlers answer from a router of their own behind the delivery layer, which thus
  // holds the HTML pages and nothing else: the image endpoint sends its bytes itself, the file
  // server has validators of its own.
  auto pageRoutes = std::make_shared<http::ServeMux>();
  handlehome::New(*pageRoutes, *pages, {settings.cdnOrigin, settings.placeholderOrigin});
  http::Handler pageHandler =
      deliveryMiddleware()([pageRoutes](http::ResponseWriter& w, const http::Request& r) {
        pageRoutes->ServeHTTP(w, r);
      });
  mux->Handle("GET /{$}", pageHandler);
  mux->Handle("GET /{uid}", pageHandler);
  handleimage::New(*mux, images::New(store));
  mux->Handle("/", web::StaticFiles());

  translate::Service translations = translate::New();
  http::Handler site = translations.Middleware(
      [mux, pages](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); });
  return cacheMiddleware(kMaxAge)(site);
}

}  // namespace morgenfeld::server
