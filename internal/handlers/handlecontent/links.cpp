/*
 * Builds the site-relative addresses of pages and images, and from the page addresses, put behind
 * an origin, the links between a page's translations; callers add any mount prefix themselves.
 */
#include "internal/handlers/handlecontent/links.h"

#include <algorithm>

#include "internal/components/translate/translate.h"
#include "internal/handlers/handlecontent/handlecontent.h"

namespace morgenfeld::handlecontent {

std::string LanguageOf(const platform::context::Context& ctx) {
  std::string lang = translate::Language(ctx);
  return lang.empty() ? std::string(kDefaultLanguage) : lang;
}

std::string PageAddress(std::string_view lang, std::string_view uid) {
  std::string out = "/";
  out.append(lang).append("/");
  // An empty uid adds nothing here, so "de" gives "/de/", the home page.
  out.append(platform::http::EscapeSegment(uid));
  return out;
}

std::string ImageAddress(std::string_view lang, std::string_view imageUID) {
  std::string out = "/";
  // The identifier goes in unescaped, unlike a page's uid, so it must already fit a path segment.
  out.append(lang).append("/images/").append(imageUID);
  return out;
}

Translations TranslationsOf(const platform::context::Context& ctx, std::string_view origin,
                            std::string_view uid, const page::LanguageSet& exists) {
  std::vector<std::string> languages = translate::SupportedLanguages(ctx);
  // Both lists take their order from this sort, and so does the x-default fallback, which picks
  // the first alternate.
  std::sort(languages.begin(), languages.end());
  Translations out;
  for (std::string& code : languages) {
    if (exists.Has(code)) {
      out.alternates.emplace_back(code, std::string(origin) + PageAddress(code, uid));
    } else {
      out.missing.push_back(std::move(code));
    }
  }
  // Hugo points x-default at the default language; where the page lacks it, it points at a
  // translation that exists rather than at a missing page.
  std::string xDefault;
  if (exists.Has(kDefaultLanguage)) {
    xDefault = PageAddress(kDefaultLanguage, uid);
  } else if (!out.alternates.empty()) {
    // A page in "en" and "fr" but not "de" gets its "en" address.
    xDefault = PageAddress(out.alternates.front().first, uid);
  } else {
    return out;
  }
  out.alternates.emplace_back("x-default", std::string(origin) + xDefault);
  return out;
}

}  // namespace morgenfeld::handlecontent
