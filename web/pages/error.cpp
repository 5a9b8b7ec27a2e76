#include <string>
#include <string_view>
#include <utility>

#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

ErrorText ErrorTexts(int status, std::string_view language) {
  const bool english = language == "en";
  if (status == 404) {
    if (english) {
      return {"Page not found", "There is no page at this address.", "Back to the home page"};
    }
    return {"Seite nicht gefunden", "Unter dieser Adresse gibt es keine Seite.", "Zur Startseite"};
  }
  if (english) {
    return {"The page cannot be shown", "Something went wrong on our side. Please try again later.",
            "Back to the home page"};
  }
  return {"Die Seite kann nicht angezeigt werden",
          "Bei uns ist etwas schiefgegangen. Bitte versuchen Sie es später noch einmal.",
          "Zur Startseite"};
}

html::Component ErrorPage(ErrorText text, std::string homeHref) {
  return [text = std::move(text), homeHref = std::move(homeHref)](const html::RenderContext& rc,
                                                                  html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(
        R"(<div class="flex items-center justify-center h-96 px-12"><section class="prose prose-invert"><h1>)");
    w.Text(text.heading);
    w.Raw("</h1><p>");
    w.Text(text.message);
    w.Raw(R"(</p><p><a href=")");
    w.URL(homeHref);
    w.Raw(R"(">)");
    w.Text(text.homeLink);
    return w.Raw("</a></p></section></div>");
  };
}

}  // namespace morgenfeld::web::pages
