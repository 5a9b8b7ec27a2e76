#include <string>

#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

namespace {

platform::errors::Error writeTileLink(const page::PageHeader& header, std::string& href,
                                      html::Writer& w) {
  href.clear();
  href.push_back('/');
  href.append(header.UID);
  // The placeholder site's tile links have always ended their class with a space.
  static constexpr components::TileLinkStyle kStyle{.classes =
                                                        "flex items-center justify-center h-full "};
  return components::WriteTileLink(kStyle, href, header.Title, w);
}

}  // namespace

html::Component Home(std::vector<page::PageHeader> pages) {
  return [pages = std::move(pages)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    // Reused across tiles so that a tile costs no allocation once they have grown.
    std::string src;
    std::string href;
    for (const page::PageHeader& header : pages) {
      src.clear();
      src.append("/images/").append(header.CoverImageUID);
      const html::Component link = [&header, &href](const html::RenderContext&, html::Writer& lw) {
        return writeTileLink(header, href, lw);
      };
      if (auto err = components::ImageTile(src)(rc.WithChild(link), w)) return err;
    }
    return w.Err();
  };
}

}  // namespace morgenfeld::web::pages
