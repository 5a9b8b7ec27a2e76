#include "internal/server/content.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/components/page/page.h"
#include "internal/filesystem/negative.h"
#include "internal/handlers/handlecontent/feeds.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/server.h"
#include "internal/templer/templer.h"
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
  options.assets.stylesheet = hashed("/css/content.css");
  options.assets.favicon = hashed("/favicon.png");
  options.assets.htmx = hashed("/js/htmx.min.js");
  options.assets.preload = hashed("/js/preload.min.js");
  options.assets.language = hashed("/js/lang.js");
  options.assets.font = hashed("/fonts/Outfit-Latin-Variable.woff2");
  return options;
}

// The pages and the images of `pages`, read through `store`.
std::function<void(http::ServeMux&, const http::Middleware&)> contentHandlers(
    std::shared_ptr<const page::Service> pages, std::shared_ptr<const filesystem::FS> store,
    handlecontent::Options options) {
  auto handler = std::make_shared<const handlecontent::Handler>(
      std::make_shared<const handlecontent::catalogueOf<page::Service>>(std::move(pages)),
      std::move(store), std::move(options));
  // An image answers with its own representations; its error pages are pages and compressed
  // as those are.
  http::delivery::DeliveryOptions errorPages;
  errorPages.compressErrors = true;
  errorPages.holdSuccess = false;
  return [handler, errorPages](http::ServeMux& mux, const http::Middleware& wrap) {
    handlecontent::RegisterPages(mux, handler, wrap);
    handlecontent::RegisterImages(mux, handler, http::delivery::deliveryMiddleware(errorPages));
  };
}

// The preview's pages are kept out of search engines, and their links, the built-in files'
// included, stay under the preview's prefix.
handlecontent::Options previewOptions(handlecontent::Options options) {
  options.addressPrefix = std::string(kPreviewPrefix);
  options.noindex = true;
  // The feed lists published pages only and is the public port's.
  options.feed.clear();
  for (std::string* asset :
       {&options.assets.stylesheet, &options.assets.favicon, &options.assets.htmx,
        &options.assets.preload, &options.assets.language, &options.assets.font}) {
    asset->insert(0, kPreviewPrefix);
  }
  return options;
}

// What a shared cache and a search engine expect of a finished site: one address per page, Vary
// only where an answer depends on it, and error pages and long pages compressed as well.
void finished(SiteParts& parts) {
  parts.exactVary = true;
  parts.oneAddress = true;
  parts.delivery.compressErrors = true;
  parts.delivery.streamLong = true;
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

ContentSites registerContent(const Settings& settings, std::shared_ptr<const filesystem::FS> store,
                             std::shared_ptr<const filesystem::Changes> changes) {
  // Visitors and robots ask for the same missing addresses over and over; the store hears of
  // each once a minute at most, or once it changed.
  filesystem::NegativeCacheOptions missing;
  missing.changes = changes;
  store = filesystem::NewNegativeCache(std::move(store), missing);
  // The pages and the feed take turns on one pool, so that Markdown never holds an I/O loop.
  const handlecontent::Options options = contentOptions(settings, handlecontent::NewRenderPool());
  auto pages = std::make_shared<const page::Service>(page::New(store, settings.placeholderOrigin)
                                                         .SkippingHiddenCovers()
                                                         .ReadingFrontMatter(options.now)
                                                         .ListingOnlyTranslated()
                                                         .WatchingChanges(changes));
  ContentSites sites;
  sites.site.handlers = contentHandlers(pages, store, options);
  // The sitemap and the feed have no language prefix.
  sites.site.beforeLanguage = [store, options](http::ServeMux& mux) {
    handlecontent::RegisterFeeds(mux, store, options);
  };
  // The content site is read-only throughout, the built-in files included.
  sites.site.methods = contentMethods;
  finished(sites.site);
  sites.preview.handlers =
      contentHandlers(std::make_shared<const page::Service>(pages->PublishingEverything()), store,
                      previewOptions(options));
  sites.preview.methods = contentMethods;
  finished(sites.preview);
  return sites;
}

platform::errors::Result<http::Handler> NewPreviewHandler(const SiteParts& preview) {
  auto [site, err] = NewSiteHandler(preview);
  if (err) return err;
  auto mux = std::make_shared<http::ServeMux>();
  registerHashed(*mux);
  mux->Handle("/", std::move(site));
  if (mux->Err()) return mux->Err();
  http::Handler router = [mux](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  if (preview.methods) router = preview.methods(std::move(router));
  // The header's language switch follows the page, as on the public port.
  return templer::Middleware(std::move(router));
}

}  // namespace morgenfeld::server
