/*
 * Writes plain-text error answers and redirects. Both functions finish the header map before
 * WriteHeader and write the body after it. Redirect first settles its target: a URL with a scheme
 * or host is used as it stands, and anything else goes through ResolveLocal.
 */
#include <cctype>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace morgenfeld::platform::http {
namespace {

// True when `url` carries a scheme ("https:...") or an authority ("//host/...").
bool HasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  if (url.empty() || std::isalpha(static_cast<unsigned char>(url.front())) == 0) return false;
  // The colon must come before any character a scheme cannot hold: "a/b:c" stops at the slash and
  // counts as local.
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// A relative target made absolute against the request path, cleaned, its trailing "/" kept.
std::string ResolveLocal(std::string_view url, const Request& r) {
  std::string target(url);
  if (target.empty() || target.front() != '/') {
    std::string_view old = r.url->path.empty() ? std::string_view("/") : r.url->path;
    // Keeps the directory of the request path: "c" asked from "/a/b" becomes "/a/" + "c", that is
    // "/a/c".
    target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
  }
  // The query is set aside so that cleaning cannot alter dots or slashes inside it.
  std::string query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  const bool trailing = !target.empty() && target.back() == '/';
  std::string cleaned = PathClean(target);
  if (trailing && cleaned.back() != '/') cleaned.push_back('/');
  return cleaned + query;
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  // A write fails only once the client is gone, and the connection then ends by itself.
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target = HasSchemeOrHost(url) ? std::string(url) : ResolveLocal(url, r);
  Header& h = w.header();
  // Read before anything is set: a handler that chose its own type is taken to write its own body,
  // so neither the type nor the link is added. Without one, HEAD gets the type but no body.
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", internal::HexEscapeNonASCII(target));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + internal::HtmlEscape(target) + "\">";
    body.append(StatusText(status));
    body.append("</a>.\n");
    (void)w.Write(body);
  }
}

}  // namespace morgenfeld::platform::http
