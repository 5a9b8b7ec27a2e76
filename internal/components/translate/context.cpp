#include <string_view>

#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::translate {
namespace {

namespace mlog = platform::log;
using platform::context::Context;

const Service* ServiceOf(const Context& ctx) {
  const Service* const* service = ctx.Value<const Service*>(contextKey{"translationService"});
  return service != nullptr ? *service : nullptr;
}

// Lexical cleaning of a "/"-separated path: one "/" between elements, no "." elements, ".."
// removing the element before it (kept at the front of a relative path, dropped at the root),
// no trailing "/"; an empty result reads ".".
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t fixed = 0;  // leading ".." elements of a relative path, which nothing can remove
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > fixed) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++fixed;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "/";
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += element;
  }
  return joined.empty() ? joined : Clean(joined);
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
  if (rest != elements.end() && service->supports(*rest)) ++rest;
  parts.insert(parts.end(), rest, elements.end());
  return Join(parts);
}

}  // namespace morgenfeld::translate
