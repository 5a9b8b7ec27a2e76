#include <string>
#include <utility>
#include <vector>

#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

namespace {

constexpr std::string_view kLinkClasses = "flex items-center justify-center h-full";
constexpr std::string_view kTitleClasses =
    "flex items-center justify-center h-full text-3xl font-bold text-shadow-lg";

}  // namespace

html::Component Index(std::vector<Tile> tiles) {
  return [tiles = std::move(tiles)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    for (const Tile& tile : tiles) {
      const html::Component link = [&tile](const html::RenderContext&, html::Writer& lw) {
        return components::WriteTileLink(kLinkClasses, tile.href, tile.title, lw);
      };
      if (auto err = components::CoverTile(tile.image)(rc.WithChild(link), w)) return err;
    }
    return w.Err();
  };
}

html::Component ArticlePage(Article article) {
  return [article = std::move(article)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    const components::Title title{components::Heading::h1, kTitleClasses, article.title};
    const html::Component heading = components::TitleHeading(title);
    if (auto err = components::CoverTile(article.cover)(rc.WithChild(heading), w)) return err;
    w.Raw(
        R"(<div class="flex items-start justify-center pt-8 bg-black min-h-screen px-12"><article class="max-w-6xl w-full prose prose-invert">)");
    if (!article.date.empty()) {
      w.Raw(R"(<p class="text-sm text-gray-400"><time datetime=")");
      w.Text(article.dateTime);
      w.Raw(R"(">)");
      w.Text(article.date);
      w.Raw("</time></p>");
    }
    w.Raw(article.body);
    return w.Raw("</article></div>");
  };
}

}  // namespace morgenfeld::web::pages
