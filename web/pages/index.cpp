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
  w.Raw(R"(<a class="flex items-center justify-center h-full " href=")");
  w.URL(href);
  w.Raw(
      R"(" preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)");
  w.Text(header.Title);
  return w.Raw("</h2></a>");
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
