// The content-mode site: the finished site over the same store, cache and routes as the
// placeholder site of registerOther.
#pragma once

#include <memory>
#include <string_view>

#include "internal/filesystem/changes.h"
#include "internal/filesystem/model.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"
#include "internal/server/server.h"
#include "internal/server/settings.h"
#include "internal/server/site.h"

namespace morgenfeld::server {

// Where the admin listener mounts the preview of the content site.
inline constexpr std::string_view kPreviewPrefix = "/preview";

// The content site and its preview for the admin listener.
struct ContentSites {
  SiteParts site;
  // The pages and their images as they would be with every page published
  // (page::Service::PublishingEverything), each page marked noindex and every link between them
  // beginning with kPreviewPrefix; no sitemap and no feed.
  SiteParts preview;
};

// The parts of the content site over `store`: "/sitemap.xml" and "/feed.xml"
// (handlecontent::RegisterFeeds) before the language layer; behind it the home page and the
// pages with their rendered Markdown (both through the delivery layer) and the images
// (handlecontent), all reading `store` through a filesystem::NegativeCache with its defaults (a
// missing path is asked for once a minute at most, and again once `changes` moves on), the
// aliases read again once `changes` moves on too; and contentMethods in front of every route.
// Beside it the preview over the same store and render pool. Call once, at start-up.
ContentSites registerContent(const Settings& settings, std::shared_ptr<const filesystem::FS> store,
                             std::shared_ptr<const filesystem::Changes> changes = nullptr);

// The built-in file routes of the content site: the files vary by their coding alone;
// "/robots.txt", made once from settings.siteOrigin, lets every robot read everything and names
// the sitemap ("Sitemap: ORIGIN/sitemap.xml"); "/favicon.ico" answers with the built-in icon.
// Both keep a day's cache header. Call once, at start-up.
StaticRoutes contentStatic(const Settings& settings);

// The content site's rule for methods, in front of all its routes: GET and HEAD go on to `next`,
// any other method gets 405 with "Allow: GET, HEAD", "Cache-Control: no-store" and a short text
// body. Safe from many threads when `next` is.
platform::http::Handler contentMethods(platform::http::Handler next);

// The root handler of the preview's parts, for paths with kPreviewPrefix taken off: the hashed
// built-in files, and every other path through NewSiteHandler, behind the parts' rule for
// methods and the request-path layer (templer::Middleware). Fails as NewSiteHandler does. Call
// once, at start-up.
platform::errors::Result<platform::http::Handler> NewPreviewHandler(const SiteParts& preview);

}  // namespace morgenfeld::server
