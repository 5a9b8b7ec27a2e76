/*
 * Writes the start of the head and the site header that the layouts share. WriteHeader links home
 * through homeOf and makes one link per language, through homeOf or linkOf as the style asks; both
 * build on rooted, so each address starts with the style's prefix.
 */
#include "web/layouts/frame.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/templer/templer.h"
#include "web/layouts/segments.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;

namespace {

// The site path as a link address under `prefix`.
std::string rooted(std::string path, std::string_view prefix) {
  // The slash goes in before the prefix: "de/about" under "/preview" becomes "/preview/de/about".
  path.insert(path.begin(), '/');
  path.insert(0, prefix);
  return path;
}

// The home page of `lang`.
std::string homeOf(const platform::context::Context& ctx, const std::string& lang,
                   const HeaderStyle& style) {
  std::string home = rooted(translate::PathForLang(ctx, lang, {""}), style.addressPrefix);
  // A root address that already ends in a slash gets no second one.
  if (style.homeSlash && !home.ends_with('/')) home.push_back('/');
  return home;
}

// The current path in `lang`; a home page's with the slash of homeOf under style.homeSlash.
std::string linkOf(const platform::context::Context& ctx, const std::string& lang,
                   const std::vector<std::string>& segments, const HeaderStyle& style) {
  std::string link = rooted(translate::PathForLang(ctx, lang, segments), style.addressPrefix);
  if (style.homeSlash && !link.ends_with('/')) {
    std::string home = homeOf(ctx, lang, style);
    // Detects a home page by comparing addresses: "/de" is "/de/" without its last character, so
    // the home form is returned, while "/de/about" differs and stays as it is.
    if (home.size() == link.size() + 1 && home.starts_with(link)) return home;
  }
  return link;
}

}  // namespace

void WriteHeadStart(std::string_view title, html::Writer& w) {
  // The charset comes before the title because browsers look for it only near the start of the
  // document.
  w.Raw(
      R"(<head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>)");
  w.Text(title);
  w.Raw("</title>");
}

void WriteHeader(const platform::context::Context& ctx, const HeaderStyle& style, html::Writer& w) {
  w.Raw("<header");
  if (!style.attributes.empty()) w.Raw(style.attributes);
  w.Raw(R"( class=")");
  w.Raw(style.classes);
  w.Raw(R"("><a class=")");
  w.Raw(style.brandClasses);
  w.Raw(R"(" href=")");
  w.URL(homeOf(ctx, translate::Language(ctx), style));
  w.Raw(R"(">)");
  w.Text(style.brand);
  w.Raw(R"(</a><nav class=")");
  w.Raw(style.navClasses);
  // The class attribute is still open here; the next string written, with or without a label,
  // begins with its closing quote.
  if (!style.navLabel.empty()) {
    w.Raw(R"(" aria-label=")");
    w.Text(style.navLabel);
  }
  w.Raw(R"(">)");
  const std::vector<std::string> segments = SplitSegments(templer::Path(ctx));
  std::vector<std::string> languages = translate::SupportedLanguages(ctx);
  // Sorts this call's own list, by code and not by language name.
  if (style.sortLanguages) std::sort(languages.begin(), languages.end());
  for (const std::string& code : languages) {
    w.Raw(R"(<a href=")");
    const bool home = std::find(style.homeLanguages.begin(), style.homeLanguages.end(), code) !=
                      style.homeLanguages.end();
    // A listed language gets its home page whatever the current path is; the others keep the
    // path's segments.
    w.URL(home ? homeOf(ctx, code, style) : linkOf(ctx, code, segments, style));
    w.Raw(R"(" hreflang=")");
    w.Text(code);
    if (style.langAttribute) {
      w.Raw(R"(" lang=")");
      w.Text(code);
    }
    w.Raw(R"(" data-no-translate class=")");
    w.Raw(style.linkClasses);
    w.Raw(R"(">)");
    w.Text(code);
    w.Raw("</a>");
  }
  w.Raw("</nav></header>");
}

}  // namespace morgenfeld::web::layouts
