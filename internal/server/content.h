// The content-mode site: the finished site over the same store, cache and routes as the
// placeholder site of registerOther.
#pragma once

#include <memory>

#include "internal/filesystem/model.h"
#include "internal/platform/http/http.h"
#include "internal/server/settings.h"
#include "internal/server/site.h"

namespace morgenfeld::server {

// The parts of the content site over `store`: "/sitemap.xml" and "/feed.xml"
// (handlecontent::RegisterFeeds) before the language layer; behind it the home page and the
// pages with their rendered Markdown (both through the delivery layer) and the images
// (handlecontent), all reading `store` through a filesystem::NegativeCache with its defaults (a
// missing path is asked for once a minute at most); and contentMethods in front of every route.
// Call once, at start-up.
SiteParts registerContent(const Settings& settings, std::shared_ptr<const filesystem::FS> store);

// The content site's rule for methods, in front of all its routes: GET and HEAD go on to `next`,
// any other method gets 405 with "Allow: GET, HEAD", "Cache-Control: no-store" and a short text
// body. Safe from many threads when `next` is.
platform::http::Handler contentMethods(platform::http::Handler next);

}  // namespace morgenfeld::server
