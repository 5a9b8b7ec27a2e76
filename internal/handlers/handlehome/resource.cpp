#include "internal/handlers/handlehome/handlehome.h"

namespace morgenfeld::handlehome {

std::shared_ptr<const Handler> New(platform::http::ServeMux& mux,
                                   std::shared_ptr<const pageService> srv, Origins origins) {
  auto h = std::make_shared<const Handler>(Handler{std::move(srv), std::move(origins)});
  mux.Handle("GET /{$}", [h](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    h->home(w, r);
  });
  mux.Handle("GET /{uid}", [h](platform::http::ResponseWriter& w,
                               const platform::http::Request& r) { h->page(w, r); });
  return h;
}

}  // namespace morgenfeld::handlehome
