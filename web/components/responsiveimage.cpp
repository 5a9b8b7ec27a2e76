#include <string>
#include <string_view>

#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

namespace {

// `src` with the query of width `width` ("?w=480"), or "&w=480" when it has a query already.
std::string WidthAddress(std::string_view src, int width) {
  std::string out(src);
  out.append(src.find('?') == std::string_view::npos ? "?w=" : "&w=").append(std::to_string(width));
  return out;
}

void Attribute(std::string& out, std::string_view name, std::string_view value) {
  out.append(" ").append(name).append("=\"").append(html::Escape(value)).append("\"");
}

}  // namespace

std::string ResponsiveImageElement(const ResponsiveImageOptions& o) {
  const std::string_view src = html::SanitizeURL(o.src);
  std::string out = "<img";
  Attribute(out, "src", src);
  if (o.width > 0 && o.height > 0) {
    // A refused address has no smaller forms to offer.
    const bool refused = src == html::InvalidURL;
    std::string srcset;
    for (int width : o.widths) {
      if (width >= o.width) break;
      srcset.append(WidthAddress(src, width)).append(" ").append(std::to_string(width));
      srcset.append("w, ");
    }
    if (!srcset.empty() && !refused) {
      srcset.append(src).append(" ").append(std::to_string(o.width)).append("w");
      Attribute(out, "srcset", srcset);
      Attribute(out, "sizes", o.sizes);
    }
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
