/*
 * Decides by an allow-list: the header value is cut to its bare type and subtype, then matched by
 * family, and whatever is not listed is refused.
 */
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::encoding {
namespace {

using platform::strings::EndsWithFold;
using platform::strings::EqualFold;
using platform::strings::TrimSpace;

}  // namespace

bool Compressible(std::string_view contentType) {
  // Without a semicolon, find gives npos and substr keeps the whole value.
  std::string_view mime = TrimSpace(contentType.substr(0, contentType.find(';')));
  size_t slash = mime.find('/');
  // Refuses "text", "/html" and "text/", so both halves below are non-empty.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (EqualFold(type, "text")) return true;
  if (EqualFold(type, "application")) {
    return EqualFold(subtype, "javascript") || EqualFold(subtype, "json") ||
           EqualFold(subtype, "xml") || EndsWithFold(subtype, "+json") ||
           EndsWithFold(subtype, "+xml");
  }
  if (EqualFold(type, "image")) return EqualFold(subtype, "svg+xml");
  return false;
}

}  // namespace morgenfeld::platform::encoding
