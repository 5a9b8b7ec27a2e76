// A check of the renderer's HTML for markup that could run script: it reads every tag and
// reports the first element outside the few the renderer writes, any event attribute ("on..."),
// any other attribute outside the known set, and link or image addresses with a script scheme.
// Shared by the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morgenfeld::markdown::check {

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool oneOf(std::string_view x, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), x) != set.end();
}

// An attribute value as the browser reads it, for the scheme test: character references
// decoded, then tab, line feed and carriage return removed and leading spaces and control
// characters dropped, in lower case.
inline std::string addressAsRead(std::string_view raw) {
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '&') {
      const std::size_t semi = raw.find(';', i);
      if (semi != std::string_view::npos) {
        const std::string ref = lowerASCII(raw.substr(i + 1, semi - i - 1));
        long code = -1;
        if (ref.size() > 1 && ref[0] == '#') {
          code = ref[1] == 'x' ? std::strtol(ref.c_str() + 2, nullptr, 16)
                               : std::strtol(ref.c_str() + 1, nullptr, 10);
        } else if (ref == "amp") {
          code = '&';
        } else if (ref == "colon") {
          code = ':';
        } else if (ref == "tab") {
          code = '\t';
        } else if (ref == "newline") {
          code = '\n';
        }
        if (code > 0 && code < 128) {
          decoded.push_back(static_cast<char>(code));
          i = semi;
          continue;
        }
      }
    }
    decoded.push_back(raw[i]);
  }
  std::string out;
  for (char c : decoded) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (out.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    out.push_back(c);
  }
  return lowerASCII(out);
}

// The first fault found in `html`, or empty text when there is none.
inline std::string Fault(std::string_view html) {
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    std::size_t i = lt + 1;
    if (i < html.size() && html[i] == '/') ++i;
    const std::size_t nameStart = i;
    while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i]))) ++i;
    const std::string name = lowerASCII(html.substr(nameStart, i - nameStart));
    if (!oneOf(name, {"p",      "h1",  "h2",    "h3",    "h4",    "h5",         "h6",  "em",
                      "strong", "a",   "img",   "code",  "pre",   "blockquote", "ul",  "ol",
                      "li",     "hr",  "br",    "table", "thead", "tbody",      "tr",  "th",
                      "td",     "del", "input", "label", "nav",   "section",    "sup", "span"})) {
      return "element <" + name + "> at byte " + std::to_string(lt);
    }
    // Attributes up to the tag's end: name, or name="value" with the value in double quotes.
    while (i < html.size() && html[i] != '>') {
      if (html[i] == ' ' || html[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t attrStart = i;
      while (i < html.size() && html[i] != '=' && html[i] != ' ' && html[i] != '>') ++i;
      const std::string attr = lowerASCII(html.substr(attrStart, i - attrStart));
      if (attr.starts_with("on")) return "event attribute " + attr;
      if (!oneOf(attr,
                 {"href", "title", "src", "alt", "class", "align", "type", "checked", "disabled",
                  "start", "id", "aria-label", "tabindex", "data-footnotes", "data-footnote-ref",
                  "data-footnote-backref", "data-footnote-backref-idx"})) {
        return "attribute " + attr + " in <" + name + ">";
      }
      if (i < html.size() && html[i] == '=') {
        if (i + 1 >= html.size() || html[i + 1] != '"') return "unquoted value of " + attr;
        const std::size_t close = html.find('"', i + 2);
        if (close == std::string_view::npos) return "unclosed value of " + attr;
        const std::string value = addressAsRead(html.substr(i + 2, close - i - 2));
        if ((attr == "href" || attr == "src") &&
            (value.starts_with("javascript:") || value.starts_with("vbscript:") ||
             value.starts_with("data:"))) {
          return attr + " with a script address: " + value;
        }
        i = close + 1;
      }
    }
    if (i >= html.size()) return "unclosed tag <" + name + ">";
  }
  return {};
}

}  // namespace morgenfeld::markdown::check
