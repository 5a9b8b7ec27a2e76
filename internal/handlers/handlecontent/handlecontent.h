// The handlers of content mode: the home page, a page's own address with its rendered Markdown,
// and the image endpoint that keeps drafts unpublished, each answering a missing page or image
// with 404 and a failing store with 500, both as short pages in the site's layout. A page's
// Markdown is rendered off the I/O loops, on a pool of its own, within a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/filesystem/derived.h"
#include "internal/filesystem/model.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"
#include "internal/platform/task/pool.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::handlecontent {

// The handlers' view of the page catalogue. Implementations must allow calls from many threads.
class catalogue {
 public:
  virtual ~catalogue() = default;
  // Every published page's header, or the store's error.
  virtual platform::errors::Result<std::vector<page::PageHeader>> GetPages(
      const platform::context::Context& ctx) const = 0;
  // The page `uid` with its Markdown; page::ErrNotFound for a missing or draft page.
  virtual platform::errors::Result<page::PageContent> GetPageContent(
      const platform::context::Context& ctx, const std::string& uid) const = 0;
  // The folder name of the published page that names the site address `alias` among its
  // aliases; page::ErrNotFound for none, or the store's error.
  virtual platform::errors::Result<std::string> FindAlias(const platform::context::Context& ctx,
                                                          const std::string& alias) const = 0;
};

// A catalogue over any service S with GetPages(ctx), GetPageContent(ctx, uid) and
// FindAlias(ctx, alias), such as the
// page catalogue, which it keeps alive.
template <class S>
class catalogueOf final : public catalogue {
 public:
  explicit catalogueOf(std::shared_ptr<const S> s) : s_(std::move(s)) {}
  platform::errors::Result<std::vector<page::PageHeader>> GetPages(
      const platform::context::Context& ctx) const override {
    return s_->GetPages(ctx);
  }
  platform::errors::Result<page::PageContent> GetPageContent(
      const platform::context::Context& ctx, const std::string& uid) const override {
    return s_->GetPageContent(ctx, uid);
  }
  platform::errors::Result<std::string> FindAlias(const platform::context::Context& ctx,
                                                  const std::string& alias) const override {
    return s_->FindAlias(ctx, alias);
  }

 private:
  std::shared_ptr<const S> s_;
};

// What the pages say about the site.
struct Options {
  // The site's name: the home page's title and the end of every other title.
  std::string siteName = "morgenfeld";
  // The public origin that absolute addresses (canonical, alternates, og:image) start with.
  std::string siteOrigin;
  // The address of the Atom feed linked from every page's head; empty for none.
  std::string feed;
  // The built-in addresses the documents link to.
  web::layouts::Assets assets;
  // Where pages are rendered (NewRenderPool); null: a pool of the handler's own.
  std::shared_ptr<platform::task::Pool> renderPool;
  // How long a page's rendering may wait for a thread of the pool and run.
  std::chrono::milliseconds renderDeadline{5000};
  // The current time, which the front matter's publishing rules are weighed against on every
  // request of the sitemap and the feed.
  page::Clock now = platform::codec::Now;
  // What the links between the pages and to their images begin with ("/preview" for a site
  // mounted there); canonical, alternate and og:image addresses keep the public site's.
  std::string addressPrefix;
  // Asks search engines to keep every page out of their index, as the error pages are.
  bool noindex = false;
};

// A pool for rendering Markdown off the I/O loops: a quarter of the cores (two to four threads),
// and room for 64 renders that wait for one.
std::shared_ptr<platform::task::Pool> NewRenderPool();

// The handlers over one catalogue and one store. Read-only after New; shared by all requests.
class Handler {
 public:
  Handler(std::shared_ptr<const catalogue> pages, std::shared_ptr<const filesystem::FS> store,
          Options options);

  // The home page: one tile per page, linking to "/{lang}/{uid}" over the cover
  // "/{lang}/images/{cover}"; 500 with the error page when the catalogue fails.
  void home(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // A page's own address (path value uid): its cover tile with its title, then its rendered
  // Markdown; 301 to the page whose front matter names the address among its aliases when no
  // page has it; 404 with the error page for a missing, draft or unpublished page, 500 for a
  // store failure, and
  // 503 with "Retry-After" when its Markdown cannot be rendered within the render deadline (the
  // pool is full or too slow). A page cut at markdown::kMaxBytes ends with a note that says so.
  void page(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The image named by the path value uid, answered as handleimage answers it; 404 with the error
  // page for an identifier that does not decode, names a private path (a segment at any depth
  // begins with "." or "_"), lies in the folder of an unpublished page, names no file, or names
  // a file that is no image; 500 with the error
  // page for a store failure; 503 with Retry-After and "Cache-Control: no-store" for a smaller
  // form that cannot be had within the resizes' deadline.
  void image(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The error page of `status` (404, 500 or 503) in the request's language. A 404 keeps the
  // Cache-Control the site's layers set (a missing page may be remembered briefly); 500 and 503
  // get "Cache-Control: no-store", so that the page is seen once the store is back.
  void error(platform::http::ResponseWriter& w, const platform::http::Request& r, int status) const;

 private:
  // Whether the store path `path` lies in the folder of a page its front matter keeps
  // unpublished.
  bool unpublished(const platform::context::Context& ctx, std::string_view path) const;
  // Answers 301 to the page that names the requested address as an alias; false when none does.
  bool redirectAlias(platform::http::ResponseWriter& w, const platform::http::Request& r,
                     const std::string& uid) const;

  std::shared_ptr<const catalogue> pages_;
  std::shared_ptr<const filesystem::FS> store_;
  // The image service over the store, for the sizes of the images the pages show and the smaller
  // forms of images, kept in memory and in the store itself when it keeps them (the cached
  // store). It remembers both across requests, and its resizes are shared by all of them.
  std::shared_ptr<const images::Service> images_;
  Options options_;
  web::layouts::Site site_;
};

// Registers "GET /{$}" (home) and "GET /{uid}" (page) of `h` on `mux`, each wrapped in `wrap`
// when it is set, and "GET /{uid}/{$}", which answers 301 to "/{lang}/{uid}" (the query kept;
// the language layer must keep the trailing "/" for it to be seen). Call at start-up, from one
// thread.
void RegisterPages(platform::http::ServeMux& mux, std::shared_ptr<const Handler> h,
                   const platform::http::Middleware& wrap = nullptr);
// Registers "GET /images/{uid}" (image) of `h` on `mux`, wrapped in `wrap` when it is set. Call
// at start-up, from one thread.
void RegisterImages(platform::http::ServeMux& mux, std::shared_ptr<const Handler> h,
                    const platform::http::Middleware& wrap = nullptr);

}  // namespace morgenfeld::handlecontent
