// Line-level facts of CommonMark's block structure that the limits and the summary need before a
// page is parsed: how the text splits into lines, where a line's content begins, and which lines
// open and close fenced code and raw HTML blocks. Plain functions over the text; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace morgenfeld::markdown::blocks {

// The lines of a text, each without its line ending ("\n", "\r\n" or "\r").
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line and its ending in `line` and `ending`; false at the end of the text.
  bool Next(std::string_view& line, std::string_view& ending);
  // Where the next line begins.
  std::size_t Offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// `at`, or the nearest offset below it where a UTF-8 character begins; for cutting `text` there.
std::size_t CharacterStart(std::string_view text, std::size_t at);

// Whitespace inside a line: space, tab, vertical tab, form feed, carriage return.
bool IsSpace(char c);
// Whether `text` holds nothing but whitespace.
bool IsBlank(std::string_view text);
// The column after `c` at column `column`: a tab goes on to the next multiple of four.
std::size_t NextColumn(std::size_t column, char c);

// A line's leading block quote markers ("> > "), each after at most three columns of
// indentation, at most `most` of them.
struct Quotes {
  std::size_t count = 0;
  std::size_t offset = 0;  // where the text after the last marker and its optional space begins
  std::size_t column = 0;  // the column at `offset`
  // 1 when the optional space after the last marker is one column of a tab at `offset`: that
  // column is no indentation of the text.
  std::size_t credit = 0;
};
Quotes LeadingQuotes(std::string_view line, std::size_t most);

// The first non-whitespace byte from `offset` on (the line's size when there is none) and the
// columns of whitespace before it, counted from `column` (which `offset` is at).
struct Indent {
  std::size_t offset = 0;
  std::size_t columns = 0;
};
Indent IndentAt(std::string_view line, std::size_t offset, std::size_t column);

// An opening code fence: three or more backticks or tildes.
struct Fence {
  char mark = '`';
  std::size_t length = 0;
};
// The fence that `content` (a line's text after its indentation) opens, if any: a run of at least
// three "`" (whose info string then holds no "`") or "~".
std::optional<Fence> OpensFence(std::string_view content);
// Whether `content` (a line's text after its indentation) closes `fence`: a run of at least as many
// of its marks, then whitespace only.
bool ClosesFence(std::string_view content, const Fence& fence);

// For `content` (a line's text after its indentation) beginning with "<": the text that ends the
// raw HTML block it may open ("-->" for a comment, "</script>" for a script, ...), or an empty
// view for a block that ends at a blank line. Nothing for content not beginning with "<".
std::optional<std::string_view> HTMLBlockEnd(std::string_view content);
// Whether `line` holds `end` (compared without case).
bool Contains(std::string_view line, std::string_view end);

// Whether `content` is a thematic break: three or more of one of "-", "*", "_" and whitespace.
bool IsThematicBreak(std::string_view content);

}  // namespace morgenfeld::markdown::blocks
