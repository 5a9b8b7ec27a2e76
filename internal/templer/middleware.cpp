#include <string>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/templer/templer.h"

namespace morgenfeld::templer {

namespace http = platform::http;

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    // A copy of the text, so that inner layers rewriting the shared URL record leave it alone.
    std::string path = r.url->path;
    next(w, r.WithContext(r.ctx.WithValue(pathKey, std::move(path))));
  };
}

std::string Path(const platform::context::Context& ctx) {
  const std::string* path = ctx.Value<std::string>(pathKey);
  if (path == nullptr) {
    platform::log::Error("could not extract request path from context");
    return "";
  }
  if (!path->empty() && path->front() == '/') return path->substr(1);
  return *path;
}

}  // namespace morgenfeld::templer
