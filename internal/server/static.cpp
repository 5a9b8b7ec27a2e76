#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/server/server.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace errors = platform::errors;
namespace mlog = platform::log;
using namespace std::chrono_literals;

std::string MaxAgeSeconds(std::chrono::nanoseconds maxAge) {
  return fmt::format("{:.0f}", std::chrono::duration<double>(maxAge).count());
}

http::Middleware cacheMiddleware(std::chrono::nanoseconds maxAge, std::string_view vary) {
  std::string cacheControl = "public, max-age=" + MaxAgeSeconds(maxAge);
  return [cacheControl = std::move(cacheControl),
          vary = std::string(vary)](http::Handler next) -> http::Handler {
    return [cacheControl, vary, next = std::move(next)](http::ResponseWriter& w,
                                                        const http::Request& r) {
      w.header().Set("Cache-Control", cacheControl);
      if (!vary.empty()) w.header().Set("Vary", vary);
      next(w, r);
    };
  };
}

http::Middleware varyMiddleware(std::string_view token) {
  return [token = std::string(token)](http::Handler next) -> http::Handler {
    return [token, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
      http::AddVary(w.header(), token);
      next(w, r);
    };
  };
}

namespace {

// The answers at content-hashed addresses never change, so a cache may keep them for a year
// without asking again; only the coding makes them differ.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

http::Handler immutable(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    w.header().Set("Cache-Control", kImmutable);
    w.header().Set("Vary", "Accept-Encoding");
    next(w, r);
  };
}

}  // namespace

// Logged by no line of their own: the start-up log lists the plain files, as it always has.
void registerHashed(http::ServeMux& mux) {
  auto files = std::make_shared<const http::Handler>(immutable(web::HashedFiles()));
  http::Handler handler = [files](http::ResponseWriter& w, const http::Request& r) {
    (*files)(w, r);
  };
  for (const std::string& route : web::HashedAddresses()) mux.Handle(route, handler);
}

errors::Error registerStatic(http::ServeMux& mux, const StaticRoutes& routes) {
  const std::optional<http::FileTree> tree = web::GetStaticFS();
  if (!tree) return errors::New("the built-in file set has no static folder");
  // One handler for every route: the routes share the file server and its trees. It sends each
  // file in the coding the request accepts, from the forms the build made, with their tags.
  auto files =
      std::make_shared<const http::Handler>(cacheMiddleware(24h, routes.vary)(web::StaticFiles()));
  http::Handler handler = [files](http::ResponseWriter& w, const http::Request& r) {
    (*files)(w, r);
  };
  errors::Error err =
      tree->Walk([&](std::string_view path, const http::FileTree::Entry& entry) -> errors::Error {
        if (entry.isDir) return {};
        std::string route = "/" + std::string(path);
        mlog::Info("registering file", {{"path", route}});
        if (!routes.files.contains(route)) mux.Handle(route, handler);
        return mux.Err();
      });
  // A route the router refused is logged already.
  if (mux.Err()) return mux.Err();
  if (err) {
    mlog::Error("could not register static files", {{"err", err}});
    return err;
  }
  for (const auto& [route, file] : routes.files) mux.Handle(route, file);
  registerHashed(mux);
  return mux.Err();
}

}  // namespace morgenfeld::server
