// The server: the root handler with its layers, and the routes of the built-in file set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/filesystem/model.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"
#include "internal/server/answer_memory.h"
#include "internal/server/requests.h"
#include "internal/server/settings.h"
#include "internal/server/site.h"
#include "internal/server/store.h"

namespace morgenfeld::server {

// The server record while the HTTP server is being built.
struct Server {
  int64_t port = 0;
  // The store the site reads, opened by RegisterRoutes.
  Store store;
  // The request metrics the request log counts into; made by RegisterRoutes.
  std::shared_ptr<RequestMetrics> requests;
  // The preview of the content site for the admin listener (NewPreviewHandler); null in
  // placeholder mode. Made by RegisterRoutes.
  platform::http::Handler preview;
  // The answers the content site keeps in memory; null in placeholder mode and without a bound.
  std::shared_ptr<const AnswerMemory> answers;

  // The root handler: the request log (in content mode with a memory bound, around the answers
  // kept in memory, answersMiddleware) around the outer router, which holds one route per
  // built-in file and "/" for the request-path layer around the site (NewSiteHandler) of the
  // mode's parts (registerOther or registerContent) over the store it opens (OpenStore, after the
  // file routes); the mode's rule for methods stands in front of the router, so that in content
  // mode its file routes answer only GET and HEAD too. Fails, before the store is opened, when the
  // built-in file set is broken, and when a route cannot be registered; the cause is logged
  // where it arose. Call once, at start-up.
  platform::errors::Result<platform::http::Handler> RegisterRoutes(const Settings& settings);
  // A handler that calls `next` and then logs "request" with the method, the URL path as it is
  // after `next` returned, and the time taken; with `requests` set (when the layer is made), it
  // also counts the request there by the route its path as received takes and the status it was
  // answered with. A request whose handler throws is neither logged nor counted. Safe from many
  // threads.
  platform::http::Handler loggingMiddleware(platform::http::Handler next);
};

// The public server of the process and the store behind it.
struct Site {
  // Not yet listening: address ":PORT", the root handler from RegisterRoutes, time-outs 10 s
  // read, 30 s write, 60 s idle.
  platform::http::Server http;
  Store store;
  // What the request log of `http` counts.
  std::shared_ptr<const RequestMetrics> requests;
  // The content site's preview, for paths with kPreviewPrefix taken off; null in placeholder
  // mode.
  platform::http::Handler preview;
  // The answers the content site keeps in memory; null when it keeps none.
  std::shared_ptr<const AnswerMemory> answers;
};

// The site for `settings`, its server on ":" and settings.port; fails as RegisterRoutes does.
// Call once, at start-up.
platform::errors::Result<std::unique_ptr<Site>> NewSite(const Settings& settings);

// The Vary field of every answer of the placeholder site.
inline constexpr std::string_view kPlaceholderVary = "HX-Request,Accept-Language,Accept-Encoding";
// The Vary field of the built-in files in content mode: they differ by their coding alone.
inline constexpr std::string_view kFilesVary = "Accept-Encoding";

// `maxAge` in whole seconds, as Cache-Control writes it ("45").
std::string MaxAgeSeconds(std::chrono::nanoseconds maxAge);

// A wrapper that sets "Cache-Control" to "public, max-age=SECONDS" and "Vary" to `vary` (left as
// it is when `vary` is empty), replacing earlier values, before it calls `next`. The handlers it
// makes are safe from many threads when `next` is.
platform::http::Middleware cacheMiddleware(std::chrono::nanoseconds maxAge,
                                           std::string_view vary = kPlaceholderVary);

// A wrapper that adds `token` to Vary (http::AddVary) before it calls `next`. Safe from many
// threads when `next` is.
platform::http::Middleware varyMiddleware(std::string_view token);

// How the built-in file routes answer in a mode.
struct StaticRoutes {
  // The Vary field of the files.
  std::string_view vary = kPlaceholderVary;
  // Handlers that answer these routes in place of the built-in set (a file of the set, or an
  // address of its own), registered without a log line of their own.
  std::map<std::string, platform::http::Handler, std::less<>> files;
};

// Registers one route per file of the built-in set on `mux`, all served by one file server
// with a one-day cache header and `routes.vary`, except those of `routes.files`, which answer
// them instead, as they answer the addresses of their own. Logs "registering file" per file of
// the set; a broken set, or a route that `mux` refuses, is logged and returned.
platform::errors::Error registerStatic(platform::http::ServeMux& mux,
                                       const StaticRoutes& routes = {});

// Registers one route per content-hashed address of the built-in set on `mux`, with a cache
// header of a year; a route that `mux` refuses shows in mux.Err().
void registerHashed(platform::http::ServeMux& mux);

// The parts of the placeholder site over `store`: the home page and the pages (handlehome,
// through the delivery layer) and the image endpoint (handleimage). Call once, at start-up.
SiteParts registerOther(const Settings& settings, std::shared_ptr<const filesystem::FS> store);

}  // namespace morgenfeld::server
