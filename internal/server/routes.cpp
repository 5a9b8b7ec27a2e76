#include <chrono>
#include <memory>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/server/content.h"
#include "internal/server/server.h"
#include "internal/templer/templer.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace mlog = platform::log;

http::Handler Server::RegisterRoutes(const Settings& settings) {
  // The router lives as long as the handler that dispatches through it.
  auto mux = std::make_shared<http::ServeMux>();
  registerStatic(*mux);
  mux->Handle("/", settings.contentMode() ? registerContent(settings) : registerOther(settings));
  http::Handler router = [mux](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  return loggingMiddleware(templer::Middleware(std::move(router)));
}

http::Handler Server::loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    // Read only now: inner layers may have rewritten the shared URL record.
    mlog::Info("request", {{"method", r.method},
                           {"path", r.url->path},
                           {"duration", std::chrono::steady_clock::now() - start}});
  };
}

}  // namespace morgenfeld::server
