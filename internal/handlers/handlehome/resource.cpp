/*
 * Builds one const Handler and registers two closures that share ownership of it, so they keep it
 * alive even when the caller drops the returned pointer.
 */
#include "internal/handlers/handlehome/handlehome.h"

#include <utility>

namespace morgenfeld::handlehome {

namespace http = platform::http;

std::shared_ptr<const Handler> New(http::ServeMux& mux, std::shared_ptr<const pageService> srv,
                                   Origins origins, const http::Middleware& wrap) {
  auto h = std::make_shared<const Handler>(Handler{std::move(srv), std::move(origins)});
  http::Handler home = [h](http::ResponseWriter& w, const http::Request& r) { h->home(w, r); };
  http::Handler page = [h](http::ResponseWriter& w, const http::Request& r) { h->page(w, r); };
  // `wrap` may be unset, so it is tested before each call.
  mux.Handle("GET /{$}", wrap ? wrap(std::move(home)) : std::move(home));
  mux.Handle("GET /{uid}", wrap ? wrap(std::move(page)) : std::move(page));
  return h;
}

}  // namespace morgenfeld::handlehome
