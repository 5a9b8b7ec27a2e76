#include "internal/handlers/handlehome/handlehome.h"

namespace morgenfeld::handlehome {

namespace http = platform::http;

std::shared_ptr<const Handler> New(http::ServeMux& mux, std::shared_ptr<const pageService> srv,
                                   Origins origins, const http::Middleware& wrap) {
  auto h = std::make_shared<const Handler>(Handler{std::move(srv), std::move(origins)});
  auto wrapped = [&wrap](http::Handler handler) {
    return wrap ? wrap(std::move(handler)) : handler;
  };
  mux.Handle("GET /{$}",
             wrapped([h](http::ResponseWriter& w, const http::Request& r) { h->home(w, r); }));
  mux.Handle("GET /{uid}",
             wrapped([h](http::ResponseWriter& w, const http::Request& r) { h->page(w, r); }));
  return h;
}

}  // namespace morgenfeld::handlehome
