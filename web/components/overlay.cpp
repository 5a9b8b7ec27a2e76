#include "web/components/components.h"

namespace morgenfeld::web::components {

namespace html = platform::html;

html::Component TitleHeading(const Title& title) {
  return [&title](const html::RenderContext&, html::Writer& w) {
    const bool h1 = title.level == Heading::h1;
    w.Raw(h1 ? R"(<h1 class=")" : R"(<h2 class=")");
    w.Raw(title.classes);
    w.Raw(R"(">)");
    w.Text(title.text);
    return w.Raw(h1 ? "</h1>" : "</h2>");
  };
}

platform::errors::Error WriteTileLink(std::string_view classes, std::string_view href,
                                      std::string_view title, html::Writer& w) {
  w.Raw(R"(<a class=")");
  w.Raw(classes);
  w.Raw(R"(" href=")");
  w.URL(href);
  w.Raw(
      R"(" preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)");
  w.Text(title);
  return w.Raw("</h2></a>");
}

}  // namespace morgenfeld::web::components
