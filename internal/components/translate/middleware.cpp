#include <memory>
#include <string_view>

#include "internal/components/translate/translate.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::translate {
namespace {

namespace http = platform::http;

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) segments.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// `path` with `rawQuery`, when there is one.
std::string WithQuery(std::string path, const std::string& rawQuery) {
  if (!rawQuery.empty()) path.append("?").append(rawQuery);
  return path;
}

}  // namespace

http::Handler Service::Middleware(http::Handler next, LayerOptions options) const {
  // The layer keeps its own copy so that the service it records outlives every request.
  auto self = std::make_shared<const Service>(*this);
  return [self, options, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    const std::string path = r.url->path;
    std::vector<std::string_view> segments = Segments(path);
    if (segments.empty() || !self->supports(segments.front())) {
      // The path as it came, escaped: decoded, a "%3F" or "%23" in it would end the path of the
      // new address, and a "%00" put a raw NUL into its Location.
      std::string target = "/";
      target.append(self->detectLanguage(r.header.Get("Accept-Language")))
          .append(http::EscapedPath(*r.url));
      if (options.varyRedirect) http::AddVary(w.header(), "Accept-Language");
      http::Redirect(w, r, WithQuery(std::move(target), r.url->rawQuery), 302);
      return;
    }
    std::string language(segments.front());
    if (options.oneAddress && segments.size() == 1 && !path.ends_with('/')) {
      // Made of the supported code, not of the request's bytes.
      http::Redirect(w, r, WithQuery("/" + language + "/", r.url->rawQuery), 301);
      return;
    }
    std::string rest;
    for (size_t i = 1; i < segments.size(); ++i) {
      rest += "/";
      rest += segments[i];
    }
    if (options.oneAddress && !rest.empty() && path.ends_with('/')) rest += "/";
    r.url->path = rest.empty() ? "/" : rest;
    // The escaped form still carries the prefix; without it the router escapes the new path.
    r.url->rawPath.clear();
    const Service* service = self.get();
    platform::context::Context ctx = r.ctx.WithValue(contextKey{"translationService"}, service)
                                         .WithValue(contextKey{"language"}, std::move(language));
    next(w, r.WithContext(std::move(ctx)));
  };
}

std::string Service::detectLanguage(std::string_view header) const {
  if (header.empty()) return defaultLanguage;
  while (true) {
    size_t comma = header.find(',');
    std::string_view piece = platform::strings::TrimASCIISpace(header.substr(0, comma));
    std::string_view tag = piece.substr(0, piece.find(';'));
    if (supports(tag)) return std::string(tag);
    std::string_view base = tag.substr(0, tag.find('-'));
    if (supports(base)) return std::string(base);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return defaultLanguage;
}

}  // namespace morgenfeld::translate
