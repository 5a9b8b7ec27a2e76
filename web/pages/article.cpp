/*
 * Builds the content-mode home page and article page as closures that own their data and write
 * only when called with a render context and a writer. Both pass what lies over a cover to
 * CoverTile as a child component through rc.WithChild. A failing heading or tile returns at once,
 * while the results of the plain Raw and Text calls in between are dropped: the code relies on the
 * closing Raw to report an earlier failed write.
 */
#include <string>
#include <utility>
#include <vector>

#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

namespace {

// A scrim darkens the foot of a photo, where its title sits, so that white text keeps its
// contrast over any cover.
constexpr components::TileLinkStyle kTileLink{
    .classes = "tile-link scrim flex items-end p-5 sm:p-8",
    .preloadAttribute = "data-preload",
    .headingClasses = "cover-title text-2xl sm:text-3xl font-semibold text-white text-balance"};
// Below the md breakpoint a tile is a fixed 24rem high; from md on the height follows the width at
// 3:2, so a tile 600px wide is 400px high.
constexpr std::string_view kTileClasses =
    "grid grid-cols-1 grid-rows-1 h-96 md:h-auto md:aspect-[3/2] bg-stone-700";
// The height is 70% of the viewport, kept between 20rem and 56rem: with a 16px root, a 1000px
// viewport gives 700px, a 400px one is raised from 280px to 320px.
constexpr std::string_view kCoverClasses =
    "cover grid grid-cols-1 grid-rows-1 h-[70vh] min-h-80 max-h-[56rem]";
constexpr std::string_view kIntroClasses = "px-5 sm:px-8 pt-8 pb-6 text-lg text-muted";
constexpr std::string_view kCoverTitleClasses =
    "cover-title text-4xl sm:text-5xl font-semibold text-white text-balance";
constexpr std::string_view kPlainTitleClasses = "mb-2";
// The column of a page's text: about 70 characters a line.
constexpr std::string_view kColumnStart =
    R"(<div class="px-5 sm:px-8 pt-8 pb-16"><article class="prose sm:text-[1.125rem] max-w-[36rem] mx-auto">)";

// `date` alone decides: when it is empty nothing is written, even if `dateTime` is set.
void writeDate(const Article& article, html::Writer& w) {
  if (article.date.empty()) return;
  w.Raw(R"(<p class="text-sm text-muted"><time datetime=")");
  w.Text(article.dateTime);
  w.Raw(R"(">)");
  w.Text(article.date);
  w.Raw("</time></p>");
}

}  // namespace

html::Component Index(std::string heading, std::vector<Tile> tiles) {
  return [heading = std::move(heading), tiles = std::move(tiles)](const html::RenderContext& rc,
                                                                  html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    const components::Title intro{components::Heading::h1, kIntroClasses, heading, true};
    if (auto err = components::TitleHeading(intro)(rc, w)) return err;
    w.Raw(R"(<div class="grid gap-1 md:grid-cols-2">)");
    for (const Tile& tile : tiles) {
      // Capturing `tile` by reference holds because the link is rendered within this iteration.
      const html::Component link = [&tile](const html::RenderContext&, html::Writer& lw) {
        return components::WriteTileLink(kTileLink, tile.href, tile.title, lw);
      };
      if (auto err = components::CoverTile(tile.image, kTileClasses)(rc.WithChild(link), w)) {
        return err;
      }
    }
    return w.Raw("</div>");
  };
}

html::Component ArticlePage(Article article) {
  return [article = std::move(article)](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    // The cover decides the place and the classes of the heading, which is written once either
    // way: over the image, or at the top of the text column.
    const bool cover = !article.cover.empty();
    const components::Title title{components::Heading::h1,
                                  cover ? kCoverTitleClasses : kPlainTitleClasses, article.title,
                                  true};
    const html::Component heading = components::TitleHeading(title);
    if (cover) {
      const html::Component overlay = [&heading](const html::RenderContext& orc, html::Writer& ow) {
        // The same 36rem limit as in kColumnStart keeps the title in line with the text below it.
        ow.Raw(
            R"(<div class="scrim flex items-end"><div class="w-full max-w-[36rem] mx-auto px-5 sm:px-0 pb-8 sm:pb-12">)");
        if (auto err = heading(orc, ow)) return err;
        return ow.Raw("</div></div>");
      };
      if (auto err =
              components::CoverTile(article.cover, kCoverClasses)(rc.WithChild(overlay), w)) {
        return err;
      }
    }
    // This opens two elements that the last Raw closes, so both strings must change together.
    w.Raw(kColumnStart);
    if (!cover) {
      if (auto err = heading(rc, w)) return err;
    }
    writeDate(article, w);
    w.Raw(article.body);
    return w.Raw("</article></div>");
  };
}

}  // namespace morgenfeld::web::pages
