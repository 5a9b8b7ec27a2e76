// The addresses the content pages link to, in one place so that tiles, Markdown, metadata and
// error pages agree. Not part of the handlers' contract.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/page/page.h"
#include "internal/platform/context/context.h"

namespace morgenfeld::handlecontent {

// The language the pages are written for when the request names none; also the x-default
// alternate (the language layer's default).
inline constexpr std::string_view kDefaultLanguage = "de";

// The request's language, or kDefaultLanguage.
std::string LanguageOf(const platform::context::Context& ctx);

// "/{lang}/" for an empty `uid`, else "/{lang}/{uid}" with the uid escaped.
std::string PageAddress(std::string_view lang, std::string_view uid);

// "/{lang}/images/{imageUID}".
std::string ImageAddress(std::string_view lang, std::string_view imageUID);

// The links between the translations of one page.
struct Translations {
  // The hreflang alternates: code and absolute address.
  std::vector<std::pair<std::string, std::string>> alternates;
  // The supported languages, sorted, the page does not exist in; its language switch leads to
  // their home pages.
  std::vector<std::string> missing;
};

// The translations of the page `uid` (empty: the home page) on `origin`: one alternate per
// supported language of the context that the page exists in (`exists`), sorted, then
// "x-default": kDefaultLanguage where the page exists in it, else the first of the others, so
// that no alternate leads to a missing page; none at all for a page in no supported language.
Translations TranslationsOf(const platform::context::Context& ctx, std::string_view origin,
                            std::string_view uid,
                            const page::LanguageSet& exists = page::LanguageSet::All());

}  // namespace morgenfeld::handlecontent
