/*
 * Registers the image route with a closure that shares ownership of the Handler, so callers may
 * drop the returned pointer.
 */
#include "internal/handlers/handleimage/handleimage.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;

std::shared_ptr<const Handler> New(http::ServeMux& mux, std::shared_ptr<const imageService> srv) {
  auto h = std::make_shared<const Handler>(Handler{std::move(srv)});
  mux.Handle("GET /images/{uid}",
             [h](http::ResponseWriter& w, const http::Request& r) { h->getImage(w, r); });
  return h;
}

}  // namespace morgenfeld::handleimage
