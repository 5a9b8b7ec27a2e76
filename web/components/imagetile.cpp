/*
 * Renders an image of fixed height and a child in the same grid cell, the child later in the
 * markup and so painted over it.
 */
#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

html::Component ImageTile(std::string_view src) {
  return [src](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")");
    w.Text(src);
    w.Raw(
        R"(" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1">)");
    // A child's error ends the rendering here, with both divs left open.
    if (auto err = html::RenderChild(rc, w)) return err;
    w.Raw("</div></div>");
    return w.Err();
  };
}

}  // namespace morgenfeld::web::components
