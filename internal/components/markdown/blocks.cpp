/*
 * Classifies single lines by scanning bytes from the left, handing back offsets and views into the
 * caller's text, which must therefore outlive them. Offsets and columns are counted apart because
 * a tab is one byte but up to four columns; NextColumn does that sum for IndentAt, and
 * LeadingQuotes builds on IndentAt. The functions taking `content` expect the indentation to be
 * gone already. Lines is the only part that keeps state between calls.
 */
#include "internal/components/markdown/blocks.h"

#include <array>
#include <utility>

#include "internal/platform/strings/ascii.h"

namespace morgenfeld::markdown::blocks {

namespace {

using platform::strings::StartsWithFold;

std::size_t runOf(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return n;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool Lines::Next(std::string_view& line, std::string_view& ending) {
  if (at_ >= text_.size()) return false;
  std::size_t end = text_.find_first_of("\r\n", at_);
  if (end == std::string_view::npos) end = text_.size();
  // "\r\n" is taken as one ending: "a\r\nb" gives "a" with a two-byte ending and goes on at 3. A
  // last line without a break gets an empty ending.
  std::size_t next = end;
  if (next < text_.size())
    next += text_[next] == '\r' && next + 1 < text_.size() && text_[next + 1] == '\n' ? 2 : 1;
  line = text_.substr(at_, end - at_);
  ending = text_.substr(end, next - end);
  at_ = next;
  return true;
}

// Steps back over continuation bytes (10xxxxxx). An `at` equal to the size comes back unchanged,
// as there is no byte to look at.
std::size_t CharacterStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

std::size_t NextColumn(std::size_t column, char c) {
  // A tab at column 5 leads to 5 + 4 - 1 = 8, one at column 4 also to 8.
  return c == '\t' ? column + 4 - column % 4 : column + 1;
}

Indent IndentAt(std::string_view line, std::size_t offset, std::size_t column) {
  std::size_t at = offset;
  std::size_t col = column;
  while (at < line.size() && IsSpace(line[at])) col = NextColumn(col, line[at++]);
  return {at, col - column};
}

Quotes LeadingQuotes(std::string_view line, std::size_t most) {
  Quotes q;
  while (q.count < most) {
    const Indent in = IndentAt(line, q.offset, q.column);
    // The subtraction can't wrap: credit is 1 only with a tab at q.offset, which gives at least
    // one column. In ">\t> x" the tab spans columns 1 to 4, so 3 - 1 = 2 and the second marker
    // counts.
    if (in.columns - q.credit > 3 || in.offset >= line.size() || line[in.offset] != '>') break;
    std::size_t column = q.column + in.columns + 1;
    std::size_t offset = in.offset + 1;
    q.credit = 0;
    if (offset < line.size() && line[offset] == ' ') {
      ++offset;
      ++column;
    } else if (offset < line.size() && line[offset] == '\t') {
      q.credit = 1;
    }
    ++q.count;
    q.offset = offset;
    q.column = column;
  }
  return q;
}

std::optional<Fence> OpensFence(std::string_view content) {
  if (content.empty() || (content[0] != '`' && content[0] != '~')) return std::nullopt;
  const Fence fence{content[0], runOf(content, content[0])};
  if (fence.length < 3) return std::nullopt;
  if (fence.mark == '`' && content.find('`', fence.length) != std::string_view::npos) {
    return std::nullopt;
  }
  return fence;
}

bool ClosesFence(std::string_view content, const Fence& fence) {
  const std::size_t run = runOf(content, fence.mark);
  return run >= fence.length && IsBlank(content.substr(run));
}

std::optional<std::string_view> HTMLBlockEnd(std::string_view content) {
  if (!content.starts_with('<')) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRaw = {{
      {"<script", "</script>"},
      {"<pre", "</pre>"},
      {"<style", "</style>"},
      {"<textarea", "</textarea>"},
  }};
  for (const auto& [open, end] : kRaw) {
    if (!StartsWithFold(content, open)) continue;
    const std::string_view rest = content.substr(open.size());
    // The name must end here: "<pre>" matches, while "<prefix" falls through to the empty view.
    if (rest.empty() || rest[0] == '>' || IsSpace(rest[0])) return end;
  }
  if (content.starts_with("<!--")) return "-->";
  if (content.starts_with("<?")) return "?>";
  if (content.starts_with("<![CDATA[")) return "]]>";
  if (content.size() > 2 && content[1] == '!' && isLetter(content[2])) return ">";
  return std::string_view();
}

bool Contains(std::string_view line, std::string_view end) {
  // Adding on the left keeps an `end` longer than the line from wrapping the unsigned bound.
  for (std::size_t i = 0; i + end.size() <= line.size(); ++i) {
    if (StartsWithFold(line.substr(i), end)) return true;
  }
  return false;
}

bool IsThematicBreak(std::string_view content) {
  char mark = 0;
  std::size_t count = 0;
  for (char c : content) {
    if (IsSpace(c)) continue;
    if (c != '-' && c != '*' && c != '_') return false;
    // "* * *" passes with a count of 3, "* - *" fails here.
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

}  // namespace morgenfeld::markdown::blocks
