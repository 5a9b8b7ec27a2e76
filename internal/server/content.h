// The content-mode site: the finished site over the same store, cache and routes as the
// placeholder site of registerOther.
#pragma once

#include <memory>

#include "internal/filesystem/model.h"
#include "internal/platform/http/http.h"
#include "internal/server/settings.h"

namespace morgenfeld::server {

// The handler for every path without a static route in content mode: "/sitemap.xml" and
// "/feed.xml" (registerFeeds), and behind the language layer and the 45-second cache header the
// home page, the pages with their rendered Markdown (both through the delivery layer), the
// images (handlecontent) and the built-in files, all reading `store` through a
// filesystem::NegativeCache with its defaults (a missing path is asked for once a minute at
// most). Call once, at start-up.
platform::http::Handler registerContent(const Settings& settings,
                                        std::shared_ptr<const filesystem::FS> store);

// The content site's rule for methods, in front of all its routes: GET and HEAD go on to `next`,
// any other method gets 405 with "Allow: GET, HEAD", "Cache-Control: no-store" and a short text
// body. Safe from many threads when `next` is.
platform::http::Handler contentMethods(platform::http::Handler next);

}  // namespace morgenfeld::server
