#include <chrono>
#include <memory>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/server/answers.h"
#include "internal/server/content.h"
#include "internal/server/server.h"
#include "internal/templer/templer.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace mlog = platform::log;

platform::errors::Result<http::Handler> Server::RegisterRoutes(const Settings& settings) {
  // The router lives as long as the handler that dispatches through it.
  auto mux = std::make_shared<http::ServeMux>();
  const StaticRoutes files = settings.contentMode() ? contentStatic(settings) : StaticRoutes{};
  if (platform::errors::Error err = registerStatic(*mux, files)) return err;
  store = OpenStore(settings);
  requests = std::make_shared<RequestMetrics>();
  SiteParts parts;
  if (settings.contentMode()) {
    ContentSites sites = registerContent(settings, store.fs, store.changes);
    parts = std::move(sites.site);
    auto [handler, err] = NewPreviewHandler(sites.preview);
    if (err) return err;
    preview = std::move(handler);
  } else {
    parts = registerOther(settings, store.fs);
  }
  auto [site, err] = NewSiteHandler(parts);
  if (err) return err;
  // Only the site's views build links from the path as received; the built-in files need none.
  mux->Handle("/", templer::Middleware(std::move(site)));
  if (mux->Err()) return mux->Err();
  http::Handler router = [mux](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  if (parts.methods) router = parts.methods(std::move(router));
  http::Handler root = std::move(router);
  if (settings.contentMode() && settings.answerMemory > 0 && store.changes) {
    auto memory = std::make_shared<AnswerMemory>(settings.answerMemory);
    AnswersOptions kept;
    kept.memory = memory;
    kept.changes = store.changes;
    kept.routes = requests;
    kept.storeFailures = [stats = store.stats] {
      using Op = StoreStats::Op;
      return stats->Failures(Op::Read) + stats->Failures(Op::ReadDir) + stats->Failures(Op::Stat);
    };
    root = answersMiddleware(std::move(kept))(std::move(root));
    answers = std::move(memory);
  }
  return loggingMiddleware(std::move(root));
}

http::Handler Server::loggingMiddleware(http::Handler next) {
  return [next = std::move(next), requests = requests](http::ResponseWriter& w,
                                                       const http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    // Taken before `next`, which may rewrite the path.
    const RouteKind route = requests ? requests->Route(r.url->path) : RouteKind::Other;
    next(w, r);
    const auto took = std::chrono::steady_clock::now() - start;
    // Read only now: inner layers may have rewritten the shared URL record.
    mlog::Info("request", {{"method", r.method}, {"path", r.url->path}, {"duration", took}});
    // A handler that wrote nothing is answered with 200.
    if (requests) requests->Count(route, w.Status() != 0 ? w.Status() : 200, took);
  };
}

}  // namespace morgenfeld::server
