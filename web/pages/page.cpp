/*
 * Writes a placeholder-site page: a cover tile with the title as an h2, then the content in a dark
 * text section. ImageTile gets the title component as the child of the render context, so the
 * heading is written during the tile's own rendering.
 */
#include <string>

#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

namespace {

// The classes as the placeholder site has always written them, double space included.
constexpr std::string_view kTitleClasses =
    "flex items-center justify-center h-full text-3xl font-bold  text-shadow-lg";

}  // namespace

html::Component ContentPage(page::Page content, std::string_view placeholderOrigin) {
  // Joined here and not in the closure: `placeholderOrigin` is a view that may be gone by the time
  // the component is rendered, so the closure keeps its own string.
  std::string cover = std::string(placeholderOrigin) + "/1000/500";
  return [content = std::move(content), cover = std::move(cover)](const html::RenderContext& rc,
                                                                  html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    const components::Title title{components::Heading::h2, kTitleClasses, content.Title};
    const html::Component heading = components::TitleHeading(title);
    if (auto err = components::ImageTile(cover)(rc.WithChild(heading), w)) return err;
    w.Raw(
        R"(<div class="flex items-start justify-center pt-8 bg-black min-h-screen px-12"><section class="max-w-6xl w-full prose prose-invert text-justify">)");
    w.Raw(content.Content);
    return w.Raw("</section></div>");
  };
}

}  // namespace morgenfeld::web::pages
