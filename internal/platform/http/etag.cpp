/*
 * Cuts entity tags out of header text and decides whether a client's list names a given one.
 * NoneMatch passes each If-None-Match line to AnyETag, which takes tags off the front with
 * ScanETag and puts each to the caller's predicate, so the caller picks strong or weak comparison.
 * The tags are views into the header text, which must stay alive while they are used.
 */
#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {

std::pair<std::string_view, std::string_view> internal::ScanETag(std::string_view s) {
  s = strings::TrimSpace(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // The shortest tag is two bare quotes. start is 2 only when both bytes of the prefix were seen,
  // so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool internal::StrongMatch(std::string_view a, std::string_view b) {
  // A weak tag begins with W, so it fails here even against itself.
  return a == b && !a.empty() && a.front() == '"';
}

bool internal::WeakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) { return s.substr(0, 2) == "W/" ? s.substr(2) : s; };
  return strip(a) == strip(b);
}

bool internal::AnyETag(std::string_view list,
                       const std::function<bool(std::string_view)>& matches) {
  for (;;) {
    list = strings::TrimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [etag, remain] = ScanETag(list);
    if (etag.empty()) return false;
    if (matches(etag)) return true;
    list = remain;
  }
}

bool NoneMatch(const Request& r, std::string_view etag) {
  for (const std::string& value : r.header.Values("If-None-Match")) {
    if (internal::AnyETag(value, [&](std::string_view e) {
          // AnyETag accepts "*" before it calls this, so the test for an empty etag rules out
          // named tags only.
          return !etag.empty() && internal::WeakMatch(e, etag);
        })) {
      return true;
    }
  }
  return false;
}

void AddVary(Header& h, std::string_view token) {
  for (const std::string& value : h.Values("Vary")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = strings::TrimSpace(rest.substr(0, comma));
      if (item == "*" || strings::EqualFold(item, token)) {
        return;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  h.Add("Vary", token);
}

}  // namespace morgenfeld::platform::http
