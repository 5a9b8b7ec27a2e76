// What the layouts of both site modes write alike: the document around a page, the start of its
// head and the site header with its language links.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/components/translate/translate.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::web::layouts {

// Where the documents of the two site modes differ: the start tags of body and main, written
// unchanged.
struct DocumentStyle {
  std::string_view body =
      R"(<body class="bg-black dark" hx-boost="true" hx-target="main" hx-ext="preload">)";
  std::string_view main = R"(<main class="text-white">)";
};

// Writes the html element in the request's language around what the callables write, each
// given `w`: `head` the head, `header` the site header at the top of the body, and `main` what
// main holds, returning its error; body and main start as `style` says. Returns the error of
// `main`, else the first failed write. Used by one rendering on one thread.
template <class Head, class Header, class Main>
platform::errors::Error WriteDocument(const platform::context::Context& ctx,
                                      platform::html::Writer& w, const Head& head,
                                      const Header& header, const Main& main,
                                      const DocumentStyle& style = {}) {
  w.Raw(R"(<!doctype html><html lang=")");
  w.Text(translate::Language(ctx));
  w.Raw(R"(">)");
  head(w);
  w.Raw(style.body);
  header(w);
  w.Raw(style.main);
  if (auto err = main(w)) return err;
  w.Raw("</main></body></html>");
  return w.Err();
}

// Writes the start of the head up to and including the <title> element with `title` escaped.
// A failed write shows in w.Err(). Used by one rendering on one thread.
void WriteHeadStart(std::string_view title, platform::html::Writer& w);

// Where the site headers of the two site modes differ.
struct HeaderStyle {
  // Written unchanged after "<header", each attribute with its leading space; empty for none.
  std::string_view attributes;
  // The home link's text, escaped when written.
  std::string_view brand;
  // The home address always ends in "/".
  bool homeSlash = false;
  // The languages in alphabetical order rather than in the translation service's.
  bool sortLanguages = false;
  // Each language link also names its language in a lang attribute.
  bool langAttribute = false;
  // The languages whose link leads to their home page rather than to the current path.
  std::span<const std::string> homeLanguages = {};
  // What every link of the header begins with ("/preview" for a site mounted there).
  std::string_view addressPrefix = {};
  // The class attributes of the header, its home link, its nav and its language links.
  std::string_view classes =
      "fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start";
  std::string_view brandClasses = "text-white text-2xl";
  std::string_view navClasses = "flex gap-2 p-2";
  std::string_view linkClasses = "text-white hover:underline uppercase";
  // The nav's aria-label, which tells it from other navs of the page; empty for none.
  std::string_view navLabel = {};
};

// Writes the site header: the link home (the current language's root) and a nav with one link
// per supported language to the current path in that language (its home page for one of
// style.homeLanguages; with style.homeSlash a home page's address ends in "/"). A failed write
// shows in
// w.Err(). Used by one rendering on one thread.
void WriteHeader(const platform::context::Context& ctx, const HeaderStyle& style,
                 platform::html::Writer& w);

}  // namespace morgenfeld::web::layouts
