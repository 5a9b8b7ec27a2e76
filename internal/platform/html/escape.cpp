#include <algorithm>
#include <array>
#include <cctype>

#include "internal/platform/html/html.h"

namespace morgenfeld::platform::html {

namespace {

// The replacement of each byte that escaping changes; empty for every other byte.
constexpr std::array<std::string_view, 256> replacements = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['\''] = "&#39;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  return table;
}();

bool allowedScheme(std::string_view scheme) {
  constexpr std::string_view allowed[] = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  return std::any_of(std::begin(allowed), std::end(allowed), [&](std::string_view a) {
    return a.size() == scheme.size() &&
           std::equal(a.begin(), a.end(), scheme.begin(), [](char x, char y) {
             return x == std::tolower(static_cast<unsigned char>(y));
           });
  });
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    std::string_view r = replacements[static_cast<unsigned char>(c)];
    if (r.empty()) {
      out.push_back(c);
    } else {
      out.append(r);
    }
  }
  return out;
}

std::string_view SanitizeURL(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return address;
  std::string_view scheme = address.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos || allowedScheme(scheme)) return address;
  return InvalidURL;
}

const errors::Error& Writer::Text(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view r = replacements[static_cast<unsigned char>(text[i])];
    if (r.empty()) continue;
    Raw(text.substr(start, i - start));
    Raw(r);
    start = i + 1;
  }
  return Raw(text.substr(start));
}

const errors::Error& Writer::URL(std::string_view address) { return Text(SanitizeURL(address)); }

}  // namespace morgenfeld::platform::html
