#include "internal/components/translate/translate.h"

namespace morgenfeld::translate {

Service New() {
  Service s;
  s.translations = {
      {"de", {{"home", "Startseite"}}},
      {"en", {{"home", "Home"}}},
  };
  s.defaultLanguage = "de";
  return s;
}

std::vector<std::string> Service::SupportedLanguages() const {
  std::vector<std::string> languages;
  languages.reserve(translations.size());
  for (const auto& [code, texts] : translations) languages.push_back(code);
  return languages;
}

bool Service::supports(std::string_view code) const {
  return translations.find(code) != translations.end();
}

}  // namespace morgenfeld::translate
