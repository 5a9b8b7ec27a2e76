// Language prefixes in the URL path, language detection and the request-scoped accessors views
// use to learn the current language and build language-specific paths.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::translate {

// A map from a text key to its translated text.
using Translations = std::map<std::string, std::string>;

// The context key type of this package. The name is a literal: keys are made for every
// request and looked up many times in each, and a view of a literal costs no allocation.
struct contextKey {
  std::string_view name;
  // How the key reads in a context's String().
  std::string String() const { return "translate.contextKey(" + std::string(name) + ")"; }
  friend bool operator==(const contextKey&, const contextKey&) = default;
};

// What the language layer adds to its plain rule.
struct LayerOptions {
  // Adds "Accept-Language" to Vary on the redirect to the detected language, the one answer
  // that depends on it.
  bool varyRedirect = false;
  // Answers "/{lang}" with 301 to "/{lang}/" (the query kept), and keeps the trailing "/" of a
  // longer path ("/de/kueste/" goes on as "/kueste/"), so that every page has one address.
  bool oneAddress = false;
};

// The translation table and the default language. Built once, then only read.
class Service {
 public:
  // The language layer around `next`: strips a supported language prefix in place and records the
  // language, or redirects (302) to the detected language; `options` adds to that. The layer
  // holds its own copy of the service, so it may outlive this object; it may serve many requests
  // at once.
  platform::http::Handler Middleware(platform::http::Handler next, LayerOptions options = {}) const;
  // Every supported language code once; no order is promised.
  std::vector<std::string> SupportedLanguages() const;
  // The supported language that best fits an Accept-Language header text; never fails.
  std::string detectLanguage(std::string_view header) const;
  // Whether `code` is a supported language code (compared exactly, with case).
  bool supports(std::string_view code) const;

 private:
  friend Service New();
  std::map<std::string, Translations, std::less<>> translations;
  std::string defaultLanguage;
};

// The service with the built-in table and default language "de".
Service New();

// The text `key` of the built-in table in `language`, or in the default language when `language`
// is not supported (or empty); `key` itself when the table has no such text, so that a missing
// entry shows. The text lives as long as the program; any thread may call it.
std::string_view Text(std::string_view language, std::string_view key);

// The accessors below read the values the language layer put into a request's context; they
// may be called from many threads.

// The current language code, or empty text.
std::string Language(const platform::context::Context& ctx);
// The supported languages of the service in the context; empty (and an Error line) without one.
std::vector<std::string> SupportedLanguages(const platform::context::Context& ctx);
// PathForLang with the current language.
std::string Path(const platform::context::Context& ctx, const std::vector<std::string>& elements);
// A site path without leading "/" for `lang`: a first element that is a supported language is
// dropped, then lang and the rest are joined and cleaned.
std::string PathForLang(const platform::context::Context& ctx, const std::string& lang,
                        const std::vector<std::string>& elements);

}  // namespace morgenfeld::translate
