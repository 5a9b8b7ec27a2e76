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
  out.append(platform::http::EscapeSegment(uid));
  return out;
}

std::string ImageAddress(std::string_view lang, std::string_view imageUID) {
  std::string out = "/";
  out.append(lang).append("/images/").append(imageUID);
  return out;
}

std::vector<std::pair<std::string, std::string>> Alternates(const platform::context::Context& ctx,
                                                            std::string_view origin,
                                                            std::string_view uid) {
  std::vector<std::string> languages = translate::SupportedLanguages(ctx);
  std::sort(languages.begin(), languages.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& code : languages) {
    out.emplace_back(code, std::string(origin) + PageAddress(code, uid));
  }
  out.emplace_back("x-default", std::string(origin) + PageAddress(kDefaultLanguage, uid));
  return out;
}

}  // namespace morgenfeld::handlecontent
