// The handlers of the home page and of a page's own address.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/components/page/page.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::handlehome {

// The handlers' view of the page catalogue. Implementations must allow calls from many threads.
class pageService {
 public:
  virtual ~pageService() = default;
  // Every page's header, or an error.
  virtual platform::errors::Result<std::vector<page::PageHeader>> GetPages(
      const platform::context::Context& ctx) const = 0;
  // The page `uid`, or an error.
  virtual platform::errors::Result<page::Page> GetPage(const platform::context::Context& ctx,
                                                       const std::string& uid) const = 0;
};

// A pageService over any service S with GetPages(ctx) and GetPage(ctx, uid), such as the page
// catalogue, whose GetPage gives a page beside its error. Refers to `s`, which must outlive it.
template <class S>
class pageServiceOf final : public pageService {
 public:
  explicit pageServiceOf(const S& s) : s_(s) {}
  platform::errors::Result<std::vector<page::PageHeader>> GetPages(
      const platform::context::Context& ctx) const override {
    return s_.GetPages(ctx);
  }
  platform::errors::Result<page::Page> GetPage(const platform::context::Context& ctx,
                                               const std::string& uid) const override {
    auto [page, err] = s_.GetPage(ctx, uid);
    if (err) return err;
    return std::move(page);
  }

 private:
  const S& s_;
};

// The outside services that the pages refer to: the CDN of the preload extension and the
// placeholder-image service.
struct Origins {
  std::string cdn;
  std::string placeholder;
};

// The two handlers over one page service. Read-only after New; shared by all requests.
struct Handler {
  std::shared_ptr<const pageService> src;
  Origins origins;

  // The home page: 500 with an empty body when GetPages fails, otherwise Home of the pages.
  void home(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // A page's own address (path value uid): 500 with an empty body when GetPage fails for any
  // reason, otherwise ContentPage of the page.
  void page(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

// Creates a Handler over `srv` whose pages refer to `origins` and registers "GET /{$}" (home) and
// then "GET /{uid}" (page) on `mux`, each wrapped in `wrap` when it is set. Call at start-up,
// from one thread.
std::shared_ptr<const Handler> New(platform::http::ServeMux& mux,
                                   std::shared_ptr<const pageService> srv, Origins origins,
                                   const platform::http::Middleware& wrap = nullptr);

// New over a service that is not a pageService itself (such as the page catalogue); `srv` must
// live as long as the routes.
template <
    class S,
    std::enable_if_t<!std::is_convertible_v<const S&, std::shared_ptr<const pageService>>, int> = 0>
std::shared_ptr<const Handler> New(platform::http::ServeMux& mux, const S& srv, Origins origins,
                                   const platform::http::Middleware& wrap = nullptr) {
  return New(mux, std::make_shared<const pageServiceOf<S>>(srv), std::move(origins), wrap);
}

}  // namespace morgenfeld::handlehome
