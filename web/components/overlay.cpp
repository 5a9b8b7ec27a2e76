/*
 * Writes the headings laid over covers: a page's title as a component, and a home page tile's link
 * straight to the writer. Failed writes are left to the last Raw, whose result is returned.
 */
#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

html::Component TitleHeading(const Title& title) {
  return [&title](const html::RenderContext&, html::Writer& w) {
    const bool h1 = title.level == Heading::h1;
    w.Raw(h1 ? R"(<h1 class=")" : R"(<h2 class=")");
    w.Raw(title.classes);
    // Both strings begin with the quote that closes the class attribute.
    w.Raw(title.focusTarget ? R"(" tabindex="-1">)" : R"(">)");
    w.Text(title.text);
    return w.Raw(h1 ? "</h1>" : "</h2>");
  };
}

platform::errors::Error WriteTileLink(const TileLinkStyle& style, std::string_view href,
                                      std::string_view title, html::Writer& w) {
  w.Raw(R"(<a class=")");
  w.Raw(style.classes);
  w.Raw(R"(" href=")");
  w.URL(href);
  w.Raw(R"(" )");
  // Only the attribute's name varies: the default gives preload="mouseover".
  w.Raw(style.preloadAttribute);
  w.Raw(R"(="mouseover"><h2 class=")");
  w.Raw(style.headingClasses);
  w.Raw(R"(">)");
  w.Text(title);
  return w.Raw("</h2></a>");
}

}  // namespace morgenfeld::web::components
