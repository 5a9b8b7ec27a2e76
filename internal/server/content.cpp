#include "internal/server/content.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/components/page/page.h"
#include "internal/filesystem/negative.h"
#include "internal/handlers/handlecontent/feeds.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;

handlecontent::Options contentOptions(const Settings& settings,
                                      std::shared_ptr<platform::task::Pool> renderPool) {
  handlecontent::Options options;
  options.renderPool = std::move(renderPool);
  options.siteName = settings.siteName;
  options.siteOrigin = settings.siteOrigin;
  options.feed = "/feed.xml";
  // Content-hashed addresses: the files answer there with a cache header of a year.
  auto hashed = [](std::string_view plain) { return std::string(web::HashedAddress(plain)); };
  options.assets.stylesheet = hashed("/css/output.css");
  options.assets.favicon = hashed("/favicon.png");
  options.assets.htmx = hashed("/js/htmx.min.js");
  options.assets.preload = hashed("/js/preload.min.js");
  options.assets.language = hashed("/js/lang.js");
  return options;
}

}  // namespace

http::Handler contentMethods(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET" || r.method == "HEAD") {
      next(w, r);
      return;
    }
    w.header().Set("Allow", "GET, HEAD");
    w.header().Set("Cache-Control", "no-store");
    http::Error(w, http::StatusText(405), 405);
  };
}

SiteParts registerContent(const Settings& settings, std::shared_ptr<const filesystem::FS> store) {
  // Visitors and robots ask for the same missing addresses over and over; the store hears of
  // each once a minute at most.
  store = filesystem::NewNegativeCache(std::move(store));
  // The pages and the feed take turns on one pool, so that Markdown never holds an I/O loop.
  const handlecontent::Options options = contentOptions(settings, handlecontent::NewRenderPool());
  auto pages = std::make_shared<const page::Service>(page::New(store, settings.placeholderOrigin)
                                                         .SkippingHiddenCovers()
                                                         .ReadingFrontMatter(options.now)
                                                         .ListingOnlyTranslated());
  auto handler = std::make_shared<const handlecontent::Handler>(
      std::make_shared<const handlecontent::catalogueOf<page::Service>>(pages), store, options);
  SiteParts parts;
  parts.handlers = [handler](http::ServeMux& mux, const http::Middleware& wrap) {
    handlecontent::RegisterPages(mux, handler, wrap);
    handlecontent::RegisterImages(mux, handler);
  };
  // The sitemap and the feed have no language prefix.
  parts.beforeLanguage = [store, options](http::ServeMux& mux) {
    handlecontent::RegisterFeeds(mux, store, options);
  };
  // The content site is read-only throughout, the built-in files included.
  parts.methods = contentMethods;
  return parts;
}

}  // namespace morgenfeld::server
