#include <chrono>
#include <memory>
#include <string>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/handlers/handlehome/handlehome.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/server.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;

constexpr auto kMaxAge = std::chrono::seconds(45);

}  // namespace

http::Handler registerOther(const Settings& settings, std::shared_ptr<const filesystem::FS> store) {
  auto mux = std::make_shared<http::ServeMux>();

  // The home handlers refer to the catalogue, so the site handler below keeps
  // it alive.
  auto pages = std::make_shared<const page::Service>(page::New(store, settings.placeholderOrigin));
  // The page handlers answer from a router of their own behind the delivery layer, which thus
  // holds the HTML pages and nothing else: the image endpoint sends its bytes itself, the file
  // server has validators of its own.
  auto pageRoutes = std::make_shared<http::ServeMux>();
  handlehome::New(*pageRoutes, *pages, {settings.cdnOrigin, settings.placeholderOrigin});
  http::Handler pageHandler = http::delivery::deliveryMiddleware()(
      [pageRoutes](http::ResponseWriter& w, const http::Request& r) {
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
