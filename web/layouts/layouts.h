// The render step of every HTML response and the site's document layout.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/html/html.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::web::layouts {

// Writes `component` to `w`: alone for htmx requests (header HX-Request exactly "true"), otherwise
// as the child of Base("hello", cdnOrigin). Writes the diagnostic line "layout:  true" (or "false"
// when the query has a parameter c) to standard output first. A rendering failure is logged and
// nothing else happens: no status is set, what was sent stays sent. Safe from many threads.
void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, const platform::html::Component& component,
            std::string_view cdnOrigin);

// The document layout: head (the preload extension from the CDN at `cdnOrigin`, which must outlive
// the component), the header with the home link and one link per supported language, and `main`
// holding the child handed over. Fails with the context's error when it is already done, or with
// a failed write.
platform::html::Component Base(std::string title, std::string_view cdnOrigin);

}  // namespace morgenfeld::web::layouts
