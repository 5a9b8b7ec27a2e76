/*
 * Writes an image element as a string and a tile that stacks an image and a child in one grid
 * cell. The two meet only in the caller, which passes ImageElement's result to CoverTile as
 * finished markup; the escaping therefore happens in the former and the latter adds none.
 */
#include <string>
#include <string_view>

#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

std::string ImageElement(std::string_view src, std::string_view alt, Loading loading,
                         std::string_view classes) {
  std::string out = R"(<img src=")";
  // Sanitising comes first, on the raw address; escaping then fits the result to the quoted
  // attribute.
  out.append(html::Escape(html::SanitizeURL(src)));
  out.append(R"(" alt=")").append(html::Escape(alt)).append("\"");
  out.append(loading == Loading::eager ? R"( fetchpriority="high")" : R"( loading="lazy")");
  if (!classes.empty()) out.append(R"( class=")").append(html::Escape(classes)).append("\"");
  out.append(">");
  return out;
}

html::Component CoverTile(std::string_view image, std::string_view classes) {
  return [image, classes](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(R"(<div class=")");
    w.Raw(classes);
    w.Raw(R"(">)");
    if (image.empty()) {
      // Holds the image's place; the child's div names the same cell itself.
      w.Raw(R"(<div class="row-start-1 col-start-1"></div>)");
    } else {
      w.Raw(image);
    }
    // A grid of its own, so that the child fills the cell as the image does.
    w.Raw(R"(<div class="row-start-1 col-start-1 grid">)");
    if (auto err = html::RenderChild(rc, w)) return err;
    w.Raw("</div></div>");
    return w.Err();
  };
}

}  // namespace morgenfeld::web::components
