// Server-side highlighting of fenced code (libt3highlight): the code of a known language as
// escaped text in `<span class="hl-…">` runs, for the style sheet to colour. Thread-safe: the
// language definitions are loaded once and then only read.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// Code longer than this is not highlighted: it stays plain, escaped text. It keeps the
// highlighter's regular expressions (backtracking ones) far from what would take long.
inline constexpr std::size_t kMaxHighlightBytes = 64 * 1024;
// Code with a longer line is not highlighted either: the highlighter's time grows with the square
// of a line's length (a line of 64 KiB takes most of a second, one of 1000 bytes well under a
// millisecond).
inline constexpr std::size_t kMaxHighlightLineBytes = 1000;

// The code of one page that is highlighted at most: the blocks after it stay plain.
inline constexpr std::size_t kMaxHighlightPageBytes = 256 * 1024;

// The highlighted markup of `code` (valid UTF-8) in `language` (a fence's first word, compared
// without case: "cpp", "c++", "c", "python", "py", "sh", "bash", "javascript", "js", "java",
// "ruby", "perl", "php", "css", "html", "xml", "diff", "make", "markdown", ...): the escaped
// text with its tokens in `<span class="hl-keyword">` (likewise hl-string, hl-comment,
// hl-number, hl-misc, hl-variable, hl-error, hl-addition, hl-deletion, hl-string-escape,
// hl-comment-keyword), no span across a line break. Nothing for an unknown language, for code
// over kMaxHighlightBytes or with a line over kMaxHighlightLineBytes, and when the highlighter
// fails.
std::optional<std::string> Highlight(std::string_view code, std::string_view language);

// Writes each fenced code block below `doc` whose language Highlight knows as `<pre><code
// class="language-…">` with the highlighted markup, up to kMaxHighlightPageBytes of code; the
// others stay as the renderer writes them.
void HighlightBlocks(cmark_node* doc);

}  // namespace morgenfeld::markdown
