#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/handlers/handlecontent/links.h"

namespace morgenfeld::handlecontent {

namespace http = platform::http;

Handler::Handler(std::shared_ptr<const catalogue> pages,
                 std::shared_ptr<const filesystem::FS> store, Options options)
    : pages_(std::move(pages)), store_(std::move(store)), options_(std::move(options)) {
  while (options_.siteOrigin.ends_with('/')) options_.siteOrigin.pop_back();
  site_ = {options_.siteName, options_.assets, options_.addressPrefix};
  images_ = std::make_shared<const images::Service>(
      images::New(store_, std::dynamic_pointer_cast<const filesystem::DerivedStore>(store_)));
  if (options_.renderPool == nullptr) options_.renderPool = NewRenderPool();
}

std::shared_ptr<platform::task::Pool> NewRenderPool() {
  // A render takes milliseconds; the threads are there so that a slow one holds up no other.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
  return std::make_shared<platform::task::Pool>(platform::task::Pool::Options{threads, 64});
}

namespace {

// "/{lang}/{uid}/" to the page's one address. Made of the language and the segment the router
// matched, escaped again, so that no request bytes can lead it off the site.
void withoutSlash(http::ResponseWriter& w, const http::Request& r) {
  std::string target = PageAddress(LanguageOf(r.ctx), r.PathValue("uid"));
  if (!r.url->rawQuery.empty()) target.append("?").append(r.url->rawQuery);
  http::Redirect(w, r, target, 301);
}

}  // namespace

void RegisterPages(http::ServeMux& mux, std::shared_ptr<const Handler> h,
                   const http::Middleware& wrap) {
  http::Handler home = [h](http::ResponseWriter& w, const http::Request& r) { h->home(w, r); };
  http::Handler page = [h](http::ResponseWriter& w, const http::Request& r) { h->page(w, r); };
  mux.Handle("GET /{$}", wrap ? wrap(std::move(home)) : std::move(home));
  mux.Handle("GET /{uid}", wrap ? wrap(std::move(page)) : std::move(page));
  mux.Handle("GET /{uid}/{$}", withoutSlash);
}

void RegisterImages(http::ServeMux& mux, std::shared_ptr<const Handler> h,
                    const http::Middleware& wrap) {
  http::Handler image = [h](http::ResponseWriter& w, const http::Request& r) { h->image(w, r); };
  mux.Handle("GET /images/{uid}", wrap ? wrap(std::move(image)) : std::move(image));
}

}  // namespace morgenfeld::handlecontent
