// Small rules over ASCII text: white space around a value, and case folding. Every function is
// inline and allocates nothing, as header fields and media types go through them on every
// request; bytes at or above 0x80 are never folded, whatever the locale. Any thread may call them.
#pragma once

#include <string_view>

namespace morgenfeld::platform::strings {

// Whether `c` is HTTP optional white space (RFC 9110, section 5.6.3): a space or a tab.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// `s` without the spaces and tabs around it: the rule for header field values and their items.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without the white space of XML (space, tab, CR, LF) around it: the rule for element text.
constexpr std::string_view TrimXMLSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `s` without what C's isspace counts as white space in the "C" locale (space, tab, LF, VT, FF,
// CR) around it.
constexpr std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `c` in lower case when it is an ASCII capital letter, else `c` itself.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` in upper case when it is an ASCII small letter, else `c` itself.
constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `a` and `b` are equal but for the case of ASCII letters. The lengths are compared
// first, so that telling names of different lengths apart costs one comparison.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Whether `s` begins with `prefix`, but for the case of ASCII letters.
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Whether `s` ends with `suffix`, but for the case of ASCII letters.
constexpr bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace morgenfeld::platform::strings
