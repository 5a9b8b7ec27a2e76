// Components shared by the site's pages.
#pragma once

#include <string_view>

#include "internal/platform/html/html.h"

namespace morgenfeld::web::components {

// An image tile: the image at `src` (escaped, not validated) with the child handed over laid on
// top of it in the same grid cell. The component refers to `src`, which must outlive it. Fails
// with the context's error when it is already done, or with a failed write.
platform::html::Component ImageTile(std::string_view src);

}  // namespace morgenfeld::web::components
