// The bounds that keep a page's Markdown away from the parser's super-linear cases (very wide or
// very long tables, a table below a long paragraph, deep nesting with many following lines, long
// runs of emphasis and bracket characters, many "@" in one line, huge pages). Every limit lies far
// beyond what a written page reaches; what goes beyond one is shown as text, by a backslash
// before the character that would open the construct, so that the text itself reads as it was
// written. Fenced code blocks are left as they are. The size limit applies to the page as
// written; the backslashes come on top.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// A page's Markdown is read up to this many bytes: what follows the last whole line within them
// is left out.
inline constexpr std::size_t kMaxBytes = 1 << 20;
// A table with more columns is text.
inline constexpr std::size_t kMaxTableColumns = 100;
// The cells of all tables of a page, each table's rows (its header included) times its columns:
// a table that would go beyond the rest of them is text.
inline constexpr std::size_t kMaxTableCells = 50'000;
// A table whose header line ends a paragraph of more lines is text.
inline constexpr std::size_t kMaxTableHeaderLines = 100;
// Block quotes and list items nested deeper are text from the marker that would go deeper.
inline constexpr std::size_t kMaxNesting = 32;
// Emphasis, strikethrough and bracket characters ("*", "_", "~", "[", "]") of one paragraph: the
// ones after these many are text.
inline constexpr std::size_t kMaxDelimiters = 1000;
// "@" of one line that the e-mail autolinks look through at once: after each of these many, an
// empty HTML comment (which is never shown, like all raw HTML) begins a new stretch of text.
inline constexpr std::size_t kMaxAtSigns = 100;

// The limits, as bits of Bounded::limits.
enum Limit : unsigned {
  kLimitSize = 1u << 0,
  kLimitTable = 1u << 1,
  kLimitNesting = 1u << 2,
  kLimitDelimiters = 1u << 3,
  kLimitAtSigns = 1u << 4,
};

struct Bounded {
  // The Markdown to parse.
  std::string text;
  // The bits of the limits that changed it; 0 when `text` is the input unchanged.
  unsigned limits = 0;
};

// `markdown` within the limits above. Never fails; thread-safe.
Bounded Bound(std::string_view markdown);

// The names of the limits set in `limits` ("size", "table", "nesting", "delimiters", "at-signs"),
// joined by ",", for log lines; empty for none.
std::string LimitNames(unsigned limits);

}  // namespace morgenfeld::markdown
