// The route table the router targets dispatch through, and the check of what a request gets.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/platform/http/http.h"
#include "tests/fuzz/request_text.h"
#include "tests/support/recording_writer.h"

namespace morgenfeld::fuzz {

// A router with the pattern kinds the site uses: methods, wildcards, {$}, trailing-slash
// subtrees. Each route names its pattern in X-Pattern.
inline std::unique_ptr<platform::http::ServeMux> Routes() {
  namespace http = platform::http;
  auto mux = std::make_unique<http::ServeMux>();
  for (std::string pattern :
       {"GET /{$}", "GET /{uid}", "GET /images/{uid}", "/", "/static/", "POST /items/{id}",
        "GET /items/{id}", "GET /items/special", "HEAD /h", "GET /h", "/tree/", "GET /a/{x}/c/{y}",
        "/files/{name}/", "GET /de/{slug}/{$}"}) {
    mux->Handle(pattern, [pattern](http::ResponseWriter& w, const http::Request&) {
      w.header().Set("X-Pattern", pattern);
    });
  }
  return mux;
}

// Serves `r` and aborts unless it gets a route, 400 for "*", 404, 405 with Allow, or a redirect
// whose Location, followed, leads to one of these within three more requests.
inline void Follow(const platform::http::ServeMux& mux, const platform::http::Request& r,
                   int hops = 0) {
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  testing::RecordingWriter w;
  mux.ServeHTTP(w, r);
  const int status = w.status();
  if (status == 200) {
    check(!w.headers().Get("X-Pattern").empty());
    return;
  }
  check(status == 400 || status == 404 || status == 405 || status == 301);
  if (status == 400) check(r.target == "*");
  if (status == 405) check(!w.headers().Get("Allow").empty());
  if (status != 301) return;
  const std::string location = w.headers().Get("Location");
  check(!location.empty() && location != r.target && hops < 3);
  auto next = RequestOf(r.method + " " + location);
  check(next.has_value());
  Follow(mux, *next, hops + 1);
}

}  // namespace morgenfeld::fuzz
