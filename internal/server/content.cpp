#include "internal/server/content.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/filesystem/negative.h"
#include "internal/handlers/handlecontent/feeds.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/server.h"
#include "internal/server/store.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;

constexpr auto kMaxAge = std::chrono::seconds(45);

handlecontent::Options contentOptions(const Settings& settings,
                                      std::shared_ptr<platform::task::Pool> renderPool) {
  handlecontent::Options options;
  options.renderPool = std::move(renderPool);
  options.siteName = settings.siteName;
  options.siteOrigin = settings.siteOrigin;
  options.feed = "/feed.xml";
  // Content-hashed addresses: the files answer there with a cache header of a year.
  auto hashed = [](std::string_view plain) { return std::string(web::HashedAddress(plain)); };
  options.assets.stylesheet = hashed("/css/output.css");
  options.assets.favicon = hashed("/favicon.png");
  options.assets.htmx = hashed("/js/htmx.min.js");
  options.assets.preload = hashed("/js/preload.min.js");
  options.assets.language = hashed("/js/lang.js");
  return options;
}

}  // namespace

http::Handler contentMethods(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET" || r.method == "HEAD") {
      next(w, r);
      return;
    }
    w.header().Set("Allow", "GET, HEAD");
    w.header().Set("Cache-Control", "no-store");
    http::Error(w, http::StatusText(405), 405);
  };
}

http::Handler registerContent(const Settings& settings,
                              std::shared_ptr<const filesystem::FS> store) {
  // Visitors and robots ask for the same missing addresses over and over; the store hears of
  // each once a minute at most.
  store = filesystem::NewNegativeCache(std::move(store));
  auto mux = std::make_shared<http::ServeMux>();
  auto pages = std::make_shared<const page::Service>(
      page::New(store, settings.placeholderOrigin).SkippingHiddenCovers());
  // The pages and the feed take turns on one pool, so that Markdown never holds an I/O loop.
  const handlecontent::Options options = contentOptions(settings, handlecontent::NewRenderPool());
  auto handler = std::make_shared<const handlecontent::Handler>(
      std::make_shared<const handlecontent::catalogueOf<page::Service>>(pages), store, options);

  // The HTML pages answer from a router of their own behind the delivery layer (validators,
  // compression); the images and the built-in files have validators of their own.
  auto pageRoutes = std::make_shared<http::ServeMux>();
  handlecontent::RegisterPages(*pageRoutes, handler);
  http::Handler pageHandler = http::delivery::deliveryMiddleware()(
      [pageRoutes](http::ResponseWriter& w, const http::Request& r) {
        pageRoutes->ServeHTTP(w, r);
      });
  mux->Handle("GET /{$}", pageHandler);
  mux->Handle("GET /{uid}", pageHandler);
  handlecontent::RegisterImages(*mux, handler);
  mux->Handle("/", web::StaticFiles());

  translate::Service translations = translate::New();
  http::Handler site = translations.Middleware(
      [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); });
  // The sitemap and the feed have no language prefix, so they answer before the language layer.
  auto outer = std::make_shared<http::ServeMux>();
  handlecontent::RegisterFeeds(*outer, store, options);
  outer->Handle("/", cacheMiddleware(kMaxAge)(site));
  return [outer](http::ResponseWriter& w, const http::Request& r) { outer->ServeHTTP(w, r); };
}

}  // namespace morgenfeld::server
