// The site's page components.
#pragma once

#include <string_view>
#include <vector>

#include "internal/components/page/page.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::web::pages {

// The home page: one image tile per page, in list order, each linking to "/" + UID with the
// title over the cover "/images/" + CoverImageUID. Fails with the context's error when it is
// already done, or with a failed write; the first failing tile ends it.
platform::html::Component Home(std::vector<page::PageHeader> pages);

// A page's own address: the cover tile with the title, then the content as raw HTML. The cover is
// an image of the placeholder-image service at `placeholderOrigin`. Fails with the context's error
// when it is already done, or with a failed write.
platform::html::Component ContentPage(page::Page content, std::string_view placeholderOrigin);

}  // namespace morgenfeld::web::pages
