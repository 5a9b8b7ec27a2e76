// Turns fuzz input into a request the way the server would hand it to a handler: a first line
// "METHOD TARGET", then one "Name: value" header field per line. Shared by the targets that drive
// handlers with a recording writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace morgenfeld::fuzz {

// The input split at line feeds; a carriage return before one is dropped.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether every byte of `s` is one the HTTP parser lets through: no control bytes but `tab` where
// one is allowed.
inline bool Printable(std::string_view s, bool tab) {
  for (unsigned char c : s) {
    if ((c < 0x20 && !(tab && c == '\t')) || c == 0x7f) return false;
  }
  return true;
}

// Header fields from "Name: value" lines lines[first...]; lines the parser would refuse are
// skipped, since no handler ever sees them.
inline void AddFields(platform::http::Header& header, const std::vector<std::string_view>& lines,
                      size_t first) {
  for (size_t i = first; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!platform::http::internal::ValidHeaderFieldName(name) || !Printable(value, true)) continue;
    header.Add(name, value);
  }
}

// The request of `line` ("METHOD TARGET"), or nothing when the server would have refused the
// target before any handler saw it.
inline std::optional<platform::http::Request> RequestOf(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1);
  if (!platform::http::internal::ValidHeaderFieldName(method) || target.empty() ||
      target.find(' ') != std::string_view::npos || !Printable(target, false)) {
    return std::nullopt;
  }
  platform::http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.proto = "HTTP/1.1";
  if (!platform::http::internal::ParseTarget(r.target, *r.url)) return std::nullopt;
  return r;
}

}  // namespace morgenfeld::fuzz
