#include <array>

#include "internal/components/translate/translate.h"

namespace morgenfeld::translate {
namespace {

// The supported languages; the first is the default.
constexpr std::array<std::string_view, 2> kLanguages = {"de", "en"};

// One text of the site in every language, in the order of kLanguages.
struct Entry {
  std::string_view key;
  std::array<std::string_view, kLanguages.size()> texts;
};

// Every word the site shows of its own. A text that is followed by more (a site name) keeps the
// space before it.
constexpr Entry kTexts[] = {
    {"home", {"Startseite", "Home"}},
    {"footnotes", {"Fußnoten", "Footnotes"}},
    {"contents", {"Inhalt", "Contents"}},
    {"languages", {"Sprachen", "Languages"}},
    {"footnoteBack", {"Zurück zum Text", "Back to the text"}},
    {"allPagesOf", {"Alle Seiten von ", "All pages of "}},
    {"pageCut",
     {"Diese Seite ist zu lang, um ganz gezeigt zu werden; hier endet sie.",
      "This page is too long to be shown whole; it ends here."}},
    {"notFoundHeading", {"Seite nicht gefunden", "Page not found"}},
    // A date as "1. März 2024" and "1 March 2024": the day, what follows it, the month's name.
    {"dateAfterDay", {". ", " "}},
    {"month1", {"Januar", "January"}},
    {"month2", {"Februar", "February"}},
    {"month3", {"März", "March"}},
    {"month4", {"April", "April"}},
    {"month5", {"Mai", "May"}},
    {"month6", {"Juni", "June"}},
    {"month7", {"Juli", "July"}},
    {"month8", {"August", "August"}},
    {"month9", {"September", "September"}},
    {"month10", {"Oktober", "October"}},
    {"month11", {"November", "November"}},
    {"month12", {"Dezember", "December"}},
    {"notFoundMessage",
     {"Unter dieser Adresse gibt es keine Seite.", "There is no page at this address."}},
    {"errorHeading", {"Die Seite kann nicht angezeigt werden", "The page cannot be shown"}},
    {"errorMessage",
     {"Bei uns ist etwas schiefgegangen. Bitte versuchen Sie es später noch einmal.",
      "Something went wrong on our side. Please try again later."}},
    {"backHome", {"Zur Startseite", "Back to the home page"}},
};

}  // namespace

Service New() {
  Service s;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    Translations& texts = s.translations[std::string(kLanguages[i])];
    for (const Entry& e : kTexts) texts.emplace(e.key, e.texts[i]);
  }
  s.defaultLanguage = kLanguages.front();
  return s;
}

std::string_view Text(std::string_view language, std::string_view key) {
  // A short scan of a constant table: texts are looked up while a page is written, where a map
  // of strings would cost more than the rest of the work.
  size_t column = 0;
  for (size_t i = 1; i < kLanguages.size(); ++i) {
    if (kLanguages[i] == language) column = i;
  }
  for (const Entry& e : kTexts) {
    if (e.key == key) return e.texts[column];
  }
  return key;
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
