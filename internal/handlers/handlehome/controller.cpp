/*
 * Each handler makes one service call and checks its error before writing anything, so that a
 * failure can still set the status.
 */
#include "internal/handlers/handlehome/handlehome.h"
#include "web/layouts/layouts.h"
#include "web/pages/pages.h"

namespace morgenfeld::handlehome {

namespace http = platform::http;

void Handler::home(http::ResponseWriter& w, const http::Request& r) const {
  auto [pages, err] = src->GetPages(r.ctx);
  if (err) {
    w.WriteHeader(500);
    return;
  }
  web::layouts::Render(r.ctx, w, r, web::pages::Home(std::move(pages)), origins.cdn);
}

void Handler::page(http::ResponseWriter& w, const http::Request& r) const {
  auto [content, err] = src->GetPage(r.ctx, r.PathValue("uid"));
  if (err) {
    w.WriteHeader(500);
    return;
  }
  // The page is moved into the view, so `content` must not be read after this call.
  web::layouts::Render(
      r.ctx, w, r, web::pages::ContentPage(std::move(content), origins.placeholder), origins.cdn);
}

}  // namespace morgenfeld::handlehome
