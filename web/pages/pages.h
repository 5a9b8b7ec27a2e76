// The site's page components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/components/page/page.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::web::pages {

// The home page: one image tile per page, in list order, each linking to "/" + UID with the
// title over the cover "/images/" + CoverImageUID. Fails with the context's error when it is
// already done, or with a failed write; the first failing tile ends it.
platform::html::Component Home(std::vector<page::PageHeader> pages);

// A page's own address: the cover tile with the title, then the content as raw HTML. The cover is
// an image of the placeholder-image service at `placeholderOrigin`. Fails with the context's error
// when it is already done, or with a failed write.
platform::html::Component ContentPage(page::Page content, std::string_view placeholderOrigin);

// One tile of the content-mode home page: the address it links to, its heading and the whole
// image element of its cover (empty for none), all made by the caller.
struct Tile {
  std::string href;
  std::string title;
  std::string image;
};

// The content-mode home page: the h1 `heading` (escaped), then one cover tile per entry, in
// order, each a link to its page that is preloaded on hover. Fails with the context's error when
// it is already done, or with a failed write.
platform::html::Component Index(std::string heading, std::vector<Tile> tiles);

// What the content-mode view of a page shows: its title, the whole image element of its cover
// (empty for none) and its body as safe HTML (written unchanged).
struct Article {
  std::string title;
  std::string cover;
  std::string body;
  // The page's date as shown ("1. März 2024") and as machines read it ("2024-03-01"); empty for
  // none.
  std::string date;
  std::string dateTime;
};

// A page's own address in content mode: the cover tile with the title as its heading (the title
// heads the text column of a page without a cover), then the date when there is one, then the
// body. Fails with the context's error when it is already done, or
// with a failed write.
platform::html::Component ArticlePage(Article article);

// The texts of an error page in one language.
struct ErrorText {
  std::string heading;
  std::string message;
  std::string homeLink;
};

// The page's texts for status 404 ("the page does not exist") or any other status ("the page
// cannot be shown now"), in English for "en" and in German for every other language.
ErrorText ErrorTexts(int status, std::string_view language);

// A short error page: the heading, the message and a link to `homeHref`. Fails with the
// context's error when it is already done, or with a failed write.
platform::html::Component ErrorPage(ErrorText text, std::string homeHref);

}  // namespace morgenfeld::web::pages
