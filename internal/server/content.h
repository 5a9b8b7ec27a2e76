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
// images (handlecontent) and the built-in files, all reading `store`. Call once, at start-up.
platform::http::Handler registerContent(const Settings& settings,
                                        std::shared_ptr<const filesystem::FS> store);

}  // namespace morgenfeld::server
