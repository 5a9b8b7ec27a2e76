/*
 * Looks up an error page's three texts by language and writes them into a fixed section with a
 * link home. ErrorTexts copies the texts into strings first, so the closure from ErrorPage needs
 * neither status nor language when it is rendered.
 */
#include <string>
#include <string_view>
#include <utility>

#include "internal/components/translate/translate.h"
#include "web/pages/pages.h"

namespace morgenfeld::web::pages {

namespace html = platform::html;

ErrorText ErrorTexts(int status, std::string_view language) {
  // Just 404 selects the not-found pair; 403, 410 and 500 alike get the general error texts.
  const bool missing = status == 404;
  return {std::string(translate::Text(language, missing ? "notFoundHeading" : "errorHeading")),
          std::string(translate::Text(language, missing ? "notFoundMessage" : "errorMessage")),
          std::string(translate::Text(language, "backHome"))};
}

html::Component ErrorPage(ErrorText text, std::string homeHref) {
  return [text = std::move(text), homeHref = std::move(homeHref)](const html::RenderContext& rc,
                                                                  html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(
        R"(<div class="px-5 sm:px-8 py-24"><section class="prose sm:text-[1.125rem] max-w-[36rem] mx-auto"><h1 tabindex="-1">)");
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
