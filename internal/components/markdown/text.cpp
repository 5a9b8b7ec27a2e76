#include "internal/components/markdown/text.h"

namespace morgenfeld::markdown {

namespace {

constexpr std::string_view kEllipsis = "…";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether a byte begins a UTF-8 character (is no continuation byte).
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// `text` cut at byte `cut`, or at the last space before it when that would split a word (unless
// the word is the first), then "…".
std::string cutAtWord(std::string_view text, std::size_t cut) {
  std::string_view head = text.substr(0, cut);
  if (text[cut] != ' ') {
    const std::size_t space = head.rfind(' ');
    if (space != std::string_view::npos) head = head.substr(0, space);
  }
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + std::string(kEllipsis);
}

}  // namespace

std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (isSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::string Shorten(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  std::size_t characters = 0;
  std::size_t cut = 0;  // where character number `limit` - 1 (from 0) begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!startsCharacter(text[i])) continue;
    if (characters + 1 == limit) cut = i;
    if (characters == limit) return cutAtWord(text, cut);
    ++characters;
  }
  return std::string(text);
}

}  // namespace morgenfeld::markdown
