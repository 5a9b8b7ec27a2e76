#include "internal/server/site.h"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/components/translate/translate.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/server.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace http = platform::http;

namespace {

// How long a cache may keep a page, an image or a built-in file at its plain address.
constexpr auto kMaxAge = std::chrono::seconds(45);

// The mode's handlers and the built-in files behind the language layer and the cache header.
platform::errors::Result<http::Handler> languageSite(const SiteParts& parts) {
  auto mux = std::make_shared<http::ServeMux>();
  // Only the HTML pages pass the delivery layer: the image endpoint sends its bytes itself, the
  // file server has validators of its own.
  parts.handlers(*mux, http::delivery::deliveryMiddleware());
  mux->Handle("/", web::StaticFiles());
  if (mux->Err()) return mux->Err();
  translate::Service translations = translate::New();
  return cacheMiddleware(kMaxAge)(translations.Middleware(
      [mux, owned = parts.owned](http::ResponseWriter& w, const http::Request& r) {
        mux->ServeHTTP(w, r);
      }));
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
