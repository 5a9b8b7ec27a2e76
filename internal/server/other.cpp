#include "internal/server/server.h"

namespace morgenfeld::server {

namespace http = platform::http;

http::Handler registerOther() {
  return [](http::ResponseWriter& w, const http::Request&) {
    http::Error(w, "404 page not found", 404);
  };
}

}  // namespace morgenfeld::server
