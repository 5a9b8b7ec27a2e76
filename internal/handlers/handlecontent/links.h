// The addresses the content pages link to, in one place so that tiles, Markdown, metadata and
// error pages agree. Not part of the handlers' contract.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The hreflang alternates of the page `uid` (empty: the home page) on `origin`: one per
// supported language of the context, sorted, then "x-default" for kDefaultLanguage.
std::vector<std::pair<std::string, std::string>> Alternates(const platform::context::Context& ctx,
                                                            std::string_view origin,
                                                            std::string_view uid);

}  // namespace morgenfeld::handlecontent
