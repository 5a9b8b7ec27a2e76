/*
 * Builds image elements that let the browser choose among forms of different widths.
 * ResponsiveImageElement makes the whole string, taking each form's address from WidthAddress and
 * escaping values in Attribute, and ResponsiveImage writes that string unchanged when rendered.
 */
#include <string>
#include <string_view>

#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

std::string WidthAddress(std::string_view src, int width) {
  std::string out(src);
  // With width 480, "/a.jpg" becomes "/a.jpg?w=480" and "/a.jpg?v=1" becomes "/a.jpg?v=1&w=480".
  out.append(src.find('?') == std::string_view::npos ? "?w=" : "&w=").append(std::to_string(width));
  return out;
}

namespace {

void Attribute(std::string& out, std::string_view name, std::string_view value) {
  out.append(" ").append(name).append("=\"").append(html::Escape(value)).append("\"");
}

}  // namespace

std::string ResponsiveImageElement(const ResponsiveImageOptions& o) {
  const std::string_view src = html::SanitizeURL(o.src);
  const bool sized = o.width > 0 && o.height > 0;
  // A refused address has no forms to offer.
  const bool forms = sized && o.resizable && src != html::InvalidURL;
  std::string out = "<img";
  Attribute(out, "src", forms ? WidthAddress(src, o.width) : std::string(src));
  if (forms) {
    std::string srcset;
    for (int width : o.widths) {
      // Stopping at the first width that is too large relies on the ascending order.
      if (width >= o.width) break;
      srcset.append(WidthAddress(src, width)).append(" ").append(std::to_string(width));
      srcset.append("w, ");
    }
    if (!srcset.empty()) {
      // Each smaller form left a trailing ", ", so the own width completes the list: widths 480
      // and 1600 for an original 1000 wide give "src?w=480 480w, src?w=1000 1000w".
      srcset.append(WidthAddress(src, o.width)).append(" ").append(std::to_string(o.width));
      Attribute(out, "srcset", srcset.append("w"));
      Attribute(out, "sizes", o.sizes);
    }
  }
  // The size lets the browser reserve the image's space before it loads.
  if (sized) {
    Attribute(out, "width", std::to_string(o.width));
    Attribute(out, "height", std::to_string(o.height));
  }
  Attribute(out, "alt", o.alt);
  out.append(o.loading == Loading::eager ? R"( fetchpriority="high")" : R"( loading="lazy")");
  if (!o.classes.empty()) Attribute(out, "class", o.classes);
  out.append(">");
  return out;
}

html::Component ResponsiveImage(const ResponsiveImageOptions& options) {
  return [options](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(ResponsiveImageElement(options));
    return w.Err();
  };
}

}  // namespace morgenfeld::web::components
