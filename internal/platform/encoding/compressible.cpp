#include <strings.h>

#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::platform::encoding {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares ASCII without regard to case; strncasecmp keeps bytes above 0x7f as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool Compressible(std::string_view contentType) {
  std::string_view mime = Trim(contentType.substr(0, contentType.find(';')));
  size_t slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (EqualFold(type, "text")) return true;
  if (EqualFold(type, "application")) {
    return EqualFold(subtype, "javascript") || EqualFold(subtype, "json") ||
           EqualFold(subtype, "xml") || HasSuffixFold(subtype, "+json") ||
           HasSuffixFold(subtype, "+xml");
  }
  if (EqualFold(type, "image")) return EqualFold(subtype, "svg+xml");
  return false;
}

}  // namespace morgenfeld::platform::encoding
