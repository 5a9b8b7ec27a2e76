#include "internal/components/markdown/anchors.h"

#include <utf8proc.h>

namespace morgenfeld::markdown {

namespace {

// The id of a heading with no letters or numbers in it.
constexpr std::string_view kEmptyID = "abschnitt";

enum class Keep { kChar, kDash, kDrop };

Keep keepOf(utf8proc_int32_t c) {
  if (c == '-' || c == '_') return c == '-' ? Keep::kDash : Keep::kChar;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return Keep::kChar;
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return Keep::kDash;
    default:
      break;
  }
  // Tab, line feed and the other control characters that are whitespace.
  return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ? Keep::kDash : Keep::kDrop;
}

void appendUTF8(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

}  // namespace

std::string HeadingID(std::string_view text) {
  std::string id;
  bool dash = false;  // a "-" is due before the next character
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(at, left, &c);
    if (n <= 0) n = 1;  // an invalid byte: skipped
    at += n;
    left -= n;
    if (c < 0) continue;
    switch (keepOf(c)) {
      case Keep::kChar:
        if (dash && !id.empty()) id += '-';
        dash = false;
        appendUTF8(id, utf8proc_tolower(c));
        break;
      case Keep::kDash:
        dash = true;
        break;
      case Keep::kDrop:
        break;
    }
  }
  if (id.empty()) return std::string(kEmptyID);
  // With the footnotes' prefixes reserved, the numbers PageIDs adds to "fn" or "fnref" could
  // still make one of their ids: these bases are set apart as well.
  if (id == "fn" || id == "fnref" || id.starts_with("fn-") || id.starts_with("fnref-")) {
    id.insert(0, "h-");
  }
  return id;
}

PageIDs::PageIDs() : taken_{"site-header"} {}

std::string PageIDs::Unique(const std::string& id) {
  std::string candidate = id;
  for (int n = 1; taken_.contains(candidate); ++n) candidate = id + "-" + std::to_string(n);
  taken_.insert(candidate);
  return candidate;
}

}  // namespace morgenfeld::markdown
