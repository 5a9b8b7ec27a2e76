/*
 * Reads the language and the service that Service::Middleware records in the request context, and
 * builds language-prefixed paths from them. Path passes the context's language to PathForLang,
 * which puts it in front and lets Join assemble the result. Outside that middleware the language
 * is empty, the language list is empty and paths get no prefix.
 */
#include <string_view>

#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::translate {
namespace {

namespace mlog = platform::log;
using platform::context::Context;

// The context holds a pointer, hence the double indirection. It isn't owned: the middleware's
// handler keeps the service alive.
const Service* ServiceOf(const Context& ctx) {
  const Service* const* service = ctx.Value<const Service*>(contextKey{"translationService"});
  return service != nullptr ? *service : nullptr;
}

std::string Join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& element : elements) {
    // Skipping empty elements also drops an empty language from PathForLang.
    if (element.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += element;
  }
  return joined.empty() ? joined : platform::http::PathClean(joined);
}

}  // namespace

std::string Language(const Context& ctx) {
  const std::string* language = ctx.Value<std::string>(contextKey{"language"});
  return language != nullptr ? *language : std::string();
}

std::vector<std::string> SupportedLanguages(const Context& ctx) {
  const Service* service = ServiceOf(ctx);
  if (service == nullptr) {
    mlog::Error(
        "could not extract translation service from context for getting supported languages");
    return {};
  }
  return service->SupportedLanguages();
}

std::string Path(const Context& ctx, const std::vector<std::string>& elements) {
  return PathForLang(ctx, Language(ctx), elements);
}

std::string PathForLang(const Context& ctx, const std::string& lang,
                        const std::vector<std::string>& elements) {
  mlog::Info("path for lang", {{"path", elements}});
  const Service* service = ServiceOf(ctx);
  if (service == nullptr) {
    mlog::Error("could not extract translation service from context for translating path",
                {{"ctx", ctx.String()}, {"path", elements}});
    return Join(elements);
  }
  std::vector<std::string> parts{lang};
  auto rest = elements.begin();
  // A leading language is replaced, not doubled: "en" with {"de", "kueste"} gives {"en",
  // "kueste"}. Only a whole element counts, so "de/kueste" would keep its "de".
  if (rest != elements.end() && service->supports(*rest)) ++rest;
  parts.insert(parts.end(), rest, elements.end());
  return Join(parts);
}

}  // namespace morgenfeld::translate
