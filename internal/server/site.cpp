#include "internal/server/site.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/components/translate/translate.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/server.h"
#include "web/layouts/layouts.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace http = platform::http;

namespace {

// How long a cache may keep a page, an image or a built-in file at its plain address.
constexpr auto kMaxAge = std::chrono::seconds(45);

// The HTML pages vary by the htmx headers, and their fragments are private: a shared cache would
// hand one out as the whole document.
http::Middleware htmlPages(http::Middleware delivery) {
  const std::string privately = "private, max-age=" + MaxAgeSeconds(kMaxAge);
  return [delivery = std::move(delivery), privately](http::Handler next) -> http::Handler {
    return [privately, next = delivery(std::move(next))](http::ResponseWriter& w,
                                                         const http::Request& r) {
      http::AddVary(w.header(), "HX-Request");
      if (web::layouts::WantsFragment(r)) w.header().Set("Cache-Control", privately);
      next(w, r);
    };
  };
}

// The mode's handlers and the built-in files behind the language layer and the cache header.
platform::errors::Result<http::Handler> languageSite(const SiteParts& parts) {
  auto mux = std::make_shared<http::ServeMux>();
  // Only the HTML pages pass this delivery layer: the image endpoint sends its bytes itself, the
  // file server has validators of its own.
  http::Middleware pages = http::delivery::deliveryMiddleware(parts.delivery);
  if (parts.exactVary) pages = htmlPages(std::move(pages));
  parts.handlers(*mux, pages);
  mux->Handle(
      "/", parts.exactVary ? varyMiddleware(kFilesVary)(web::StaticFiles()) : web::StaticFiles());
  if (mux->Err()) return mux->Err();
  translate::Service translations = translate::New();
  translate::LayerOptions layer;
  layer.varyRedirect = parts.exactVary;
  layer.oneAddress = parts.oneAddress;
  return cacheMiddleware(kMaxAge, parts.exactVary ? "" : kPlaceholderVary)(translations.Middleware(
      [mux, owned = parts.owned](http::ResponseWriter& w, const http::Request& r) {
        mux->ServeHTTP(w, r);
      },
      layer));
}

}  // namespace

platform::errors::Result<http::Handler> NewSiteHandler(const SiteParts& parts) {
  auto site = languageSite(parts);
  if (!site.ok() || !parts.beforeLanguage) return site;
  auto outer = std::make_shared<http::ServeMux>();
  parts.beforeLanguage(*outer);
  outer->Handle("/", std::move(*site));
  if (outer->Err()) return outer->Err();
  return http::Handler(
      [outer](http::ResponseWriter& w, const http::Request& r) { outer->ServeHTTP(w, r); });
}

}  // namespace morgenfeld::server
