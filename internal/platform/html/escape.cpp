/*
 * Escapes text and filters link addresses by scheme, into a new string or straight into a Writer's
 * buffer. Both ways take replacements from one table built at compile time; Text also scans with a
 * second table derived from it. URL sanitises first and escapes second, so an accepted address
 * still has its quotes and ampersands replaced.
 */
#include <algorithm>
#include <array>

#include "internal/platform/html/html.h"
#include "internal/platform/strings/ascii.h"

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

// Whether escaping changes a byte; a byte table keeps the scan over plain runs tight.
constexpr std::array<bool, 256> special = [] {
  std::array<bool, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = !replacements[i].empty();
  return table;
}();

bool allowedScheme(std::string_view scheme) {
  constexpr std::string_view allowed[] = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  return std::any_of(std::begin(allowed), std::end(allowed),
                     [&](std::string_view a) { return strings::EqualFold(a, scheme); });
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative indexes without the cast.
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
  // A slash before the colon means a path: "/a:b" passes, while ":b" has an empty scheme and is
  // refused.
  if (scheme.find('/') != std::string_view::npos || allowedScheme(scheme)) return address;
  return InvalidURL;
}

const errors::Error& Writer::Text(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && !err_) {
    // Copy the run of bytes that stay unchanged straight into the buffer.
    std::size_t room = kSize - used_;
    const char* stop = end - p < static_cast<std::ptrdiff_t>(room) ? end : p + room;
    char* out = buf_ + used_;
    const char* q = p;
    while (q < stop && !special[static_cast<unsigned char>(*q)]) *out++ = *q++;
    used_ += static_cast<std::size_t>(q - p);
    if (used_ == kSize) passOn();
    // Here q < stop means a special byte ended the run, so the buffer still has room. Raw may
    // split the replacement: with 4094 bytes used, "&lt;" leaves "&l" in this piece and "t;" in
    // the next.
    if (q < stop) Raw(replacements[static_cast<unsigned char>(*q++)]);
    p = q;
  }
  return err_;
}

const errors::Error& Writer::URL(std::string_view address) { return Text(SanitizeURL(address)); }

}  // namespace morgenfeld::platform::html
