#include <string>
#include <utility>
#include <vector>

#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

namespace {

constexpr std::string_view kHeadingClasses =
    "text-3xl font-bold text-white hover:underline text-shadow-lg";

platform::errors::Error writeTileLink(const Tile& tile, html::Writer& w) {
  w.Raw(R"(<a class="flex items-center justify-center h-full" href=")");
  w.URL(tile.href);
  w.Raw(R"(" preload="mouseover"><h2 class=")");
  w.Raw(kHeadingClasses);
  w.Raw(R"(">)");
  w.Text(tile.title);
  return w.Raw("</h2></a>");
}

}  // namespace

html::Component Index(std::vector<Tile> tiles) {
  return [tiles = std::move(tiles)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    for (const Tile& tile : tiles) {
      const html::Component link = [&tile](const html::RenderContext&, html::Writer& lw) {
        return writeTileLink(tile, lw);
      };
      if (auto err = components::CoverTile(tile.image)(rc.WithChild(link), w)) return err;
    }
    return w.Err();
  };
}

html::Component ArticlePage(Article article) {
  return [article = std::move(article)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    const html::Component title = [&article](const html::RenderContext&, html::Writer& tw) {
      tw.Raw(
          R"(<h1 class="flex items-center justify-center h-full text-3xl font-bold text-shadow-lg">)");
      tw.Text(article.title);
      return tw.Raw("</h1>");
    };
    if (auto err = components::CoverTile(article.cover)(rc.WithChild(title), w)) return err;
    w.Raw(
        R"(<div class="flex items-start justify-center pt-8 bg-black min-h-screen px-12"><article class="max-w-6xl w-full prose prose-invert">)");
    w.Raw(article.body);
    return w.Raw("</article></div>");
  };
}

}  // namespace morgenfeld::web::pages
