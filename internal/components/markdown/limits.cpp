#include "internal/components/markdown/limits.h"

#include <optional>
#include <vector>

#include "internal/components/markdown/blocks.h"

namespace morgenfeld::markdown {

namespace {

using namespace blocks;

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

bool isDelimiter(char c) { return c == '*' || c == '_' || c == '~' || c == '[' || c == ']'; }

bool isPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `text` cut after its last whole line within kMaxBytes, or, for a line longer than that, at the
// last character that fits.
std::string_view cut(std::string_view text) {
  if (text.size() <= kMaxBytes) return text;
  const std::size_t end = text.substr(0, kMaxBytes).find_last_of("\r\n");
  if (end != kNone) return text.substr(0, end + 1);
  return text.substr(0, CharacterStart(text, kMaxBytes));
}

// The length of the list marker at `at` ("-", "+", "*" or up to nine digits and "." or ")",
// followed by whitespace or the line's end), or 0; `escape` is set to the character that a
// backslash before makes plain text.
std::size_t listMarker(std::string_view line, std::size_t at, std::size_t& escape) {
  std::size_t end = at;
  if (line[at] == '-' || line[at] == '+' || line[at] == '*') {
    end = at + 1;
  } else {
    while (end < line.size() && end - at < 9 && isDigit(line[end])) ++end;
    if (end == at || end >= line.size() || (line[end] != '.' && line[end] != ')')) return 0;
    ++end;
  }
  if (end < line.size() && line[end] != ' ' && line[end] != '\t') return 0;
  escape = end - 1;
  return end - at;
}

// A line's container markers, as far as the nesting limit needs them.
struct Prefix {
  std::size_t content = 0;     // where the text after the markers (and their indentation) begins
  bool listed = false;         // a list item begins on this line
  std::size_t escape = kNone;  // where a backslash keeps the line from nesting beyond the limit
};

// Walks the markers of `line`. Each block quote or list marker is one level, and so are two
// columns of indentation before one (a list nested by indentation): more than the real depth
// at times, never less.
Prefix prefixOf(std::string_view line) {
  Prefix p;
  std::size_t at = 0;
  std::size_t column = 0;
  std::size_t separator = 0;  // the one column of space after the previous marker
  std::size_t depth = 0;
  while (true) {
    const Indent in = IndentAt(line, at, column);
    const std::size_t pad = in.columns > separator ? in.columns - separator : 0;
    at = in.offset;
    column += in.columns;
    if (at >= line.size()) break;
    std::size_t escape = at;
    std::size_t length = 0;
    if (line[at] == '>') {
      length = 1;
    } else if (!IsThematicBreak(line.substr(at))) {
      length = listMarker(line, at, escape);
    }
    if (length == 0) break;
    depth += 1 + pad / 2;
    if (depth > kMaxNesting) {
      p.escape = escape;
      break;
    }
    p.listed = p.listed || line[at] != '>';
    at += length;
    column += length;
    separator = at < line.size() && (line[at] == ' ' || line[at] == '\t') ? 1 : 0;
  }
  p.content = at;
  return p;
}

// The columns of a table delimiter row (cells of "-" with an optional ":" at either end, between
// "|"), or 0 when `content` is none. A row without "|" must hold a ":", since "---" alone is a
// heading underline or a break.
std::size_t delimiterCells(std::string_view content) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < content.size() && IsSpace(content[at])) ++at;
  };
  skipSpace();
  bool pipe = false;
  bool colon = false;
  if (at < content.size() && content[at] == '|') {
    pipe = true;
    ++at;
  }
  std::size_t cells = 0;
  while (true) {
    skipSpace();
    if (at == content.size()) break;
    if (content[at] == ':') colon = true, ++at;
    const std::size_t dashes = at;
    while (at < content.size() && content[at] == '-') ++at;
    if (at == dashes) return 0;
    if (at < content.size() && content[at] == ':') colon = true, ++at;
    ++cells;
    skipSpace();
    if (at == content.size()) break;
    if (content[at] != '|') return 0;
    pipe = true;
    ++at;
  }
  return pipe || colon ? cells : 0;
}

// Where a backslash makes a delimiter row plain text: before its first "-" or ":".
std::size_t delimiterEscape(std::string_view content) { return content.find_first_of("-:"); }

// One change to a line: `text` put in before the byte at `at`.
struct Edit {
  std::size_t at;
  std::string_view text;
};

// Makes the character after it plain text.
constexpr std::string_view kEscape = "\\";
// Ends the text that the e-mail autolinks look through; like all raw HTML, never shown.
constexpr std::string_view kTextBreak = "<!---->";

void emit(std::string& out, std::string_view line, const std::vector<Edit>& edits) {
  std::size_t from = 0;
  for (const Edit& e : edits) {
    out.append(line.substr(from, e.at - from));
    out.append(e.text);
    from = e.at;
  }
  out.append(line.substr(from));
}

class Limiter {
 public:
  explicit Limiter(std::string_view text) : text_(text), lines_(text) {}

  Bounded Run() {
    Bounded b;
    b.text.reserve(text_.size() + text_.size() / 16);
    std::string_view line, ending;
    while (lines_.Next(line, ending)) {
      edits_.clear();
      Line(line);
      emit(b.text, line, edits_);
      b.text.append(ending);
      ++index_;
    }
    b.limits = limits_;
    return b;
  }

 private:
  void Line(std::string_view line) {
    if (fence_ && InFence(line)) return;
    fence_.reset();
    const Quotes quotes = LeadingQuotes(line, kAll);
    EndHTML(line, quotes);
    if (IsBlank(line.substr(quotes.offset))) {
      EndGroup();
      return;
    }
    const Prefix p = prefixOf(line);
    const std::string_view content = line.substr(p.content);
    if (p.escape != kNone) {
      // The rest of the line is the text of the deepest container left.
      Change({p.escape, kEscape}, kLimitNesting);
      if (tableRows_ > 0) --tableRows_;
      Inline(line, p.escape + 1);
    } else {
      if (OpenFence(line, quotes, p)) return;
      StartHTML(line, content, quotes);
      if (content.starts_with('[')) bracketLine_ = true;
      Table(p.content, content);
      Inline(line, p.content);
    }
    ++groupLines_;
  }

  // Whether `line` still belongs to the open fence; closes it on its closing line. A line that
  // lacks the fence's quote markers, or is indented less than the fence, ends it: those may end
  // the container the fence is in, and code that ends too early is only counted like text.
  bool InFence(std::string_view line) {
    const Quotes q = LeadingQuotes(line, fenceQuotes_);
    if (q.count < fenceQuotes_) return false;
    const Indent in = IndentAt(line, q.offset, q.column);
    if (in.offset == line.size()) return true;
    if (ClosesFence(line.substr(in.offset), *fence_)) {
      fence_.reset();
      EndGroup();
      return true;
    }
    return in.columns - q.credit >= fenceIndent_;
  }

  // Opens a fence on `line` when it surely opens one: at most three columns in after its quote
  // markers, no list marker, not inside raw HTML and not below a line that may start a link
  // reference definition (whose title or address a fence line could be part of).
  bool OpenFence(std::string_view line, const Quotes& quotes, const Prefix& p) {
    if (p.listed || html_ || bracketLine_) return false;
    const Indent in = IndentAt(line, quotes.offset, quotes.column);
    const std::size_t indent = in.columns - quotes.credit;
    if (indent > 3) return false;
    std::optional<Fence> fence = OpensFence(line.substr(in.offset));
    if (!fence) return false;
    fence_ = fence;
    fenceQuotes_ = quotes.count;
    fenceIndent_ = indent;
    EndGroup();
    return true;
  }

  // Raw HTML matters only for fences: a fence line inside it is HTML. Any line whose text begins
  // with "<" counts as its start, which is more than CommonMark's, never less.
  void StartHTML(std::string_view line, std::string_view content, const Quotes& quotes) {
    if (html_) return;
    std::optional<std::string_view> end = HTMLBlockEnd(content);
    if (!end || (!end->empty() && Contains(line, *end))) return;
    html_ = end;
    htmlQuotes_ = quotes.count;
  }

  void EndHTML(std::string_view line, const Quotes& quotes) {
    if (!html_) return;
    if (!html_->empty()) {
      if (Contains(line, *html_)) html_.reset();
      return;
    }
    // A block that ends at a blank line ends with its block quote too.
    const bool blank = IsBlank(line.substr(quotes.offset));
    if ((htmlQuotes_ == 0 && IsBlank(line)) ||
        (htmlQuotes_ > 0 && (quotes.count < htmlQuotes_ || blank))) {
      html_.reset();
    }
  }

  void EndGroup() {
    groupLines_ = 0;
    groupDelimiters_ = 0;
    bracketLine_ = false;
    tableRows_ = 0;
    groupEnd_ = kNone;
  }

  // A delimiter row below a header line starts a table, whose rows run to the end of the
  // paragraph; it is text when it is too wide, below too long a paragraph, or too big for the
  // cells left.
  void Table(std::size_t offset, std::string_view content) {
    if (tableRows_ > 0) {
      --tableRows_;
      return;
    }
    const std::size_t columns = delimiterCells(content);
    if (columns == 0 || groupLines_ == 0) return;
    bool fits = columns <= kMaxTableColumns && groupLines_ <= kMaxTableHeaderLines;
    std::size_t rows = 0;
    if (fits) {
      rows = RowsBelow();
      fits = columns * (rows + 1) <= cellsLeft_;
    }
    if (!fits) {
      Change({offset + delimiterEscape(content), kEscape}, kLimitTable);
      return;
    }
    cellsLeft_ -= columns * (rows + 1);
    tableRows_ = rows;
  }

  // The lines after the current one up to the end of its paragraph, found once per paragraph.
  std::size_t RowsBelow() {
    if (groupEnd_ == kNone) {
      Lines ahead(text_.substr(lines_.Offset()));
      std::size_t end = index_ + 1;
      std::string_view line, ending;
      while (ahead.Next(line, ending) && !IsBlank(line.substr(LeadingQuotes(line, kAll).offset))) {
        ++end;
      }
      groupEnd_ = end;
    }
    return groupEnd_ - index_ - 1;
  }

  // Counts the paragraph's delimiters and the line's "@" from `offset` on. Escaped characters,
  // the marks of a fence line, a break line and the label of a link reference definition are no
  // delimiters to count.
  void Inline(std::string_view line, std::size_t offset) {
    const std::string_view content = line.substr(offset);
    if (IsThematicBreak(content)) return;
    std::size_t at = offset;
    if (content.starts_with("~~~") || content.starts_with("```")) {
      while (at < line.size() && line[at] == content[0]) ++at;
    } else if (content.starts_with('[')) {
      const std::size_t close = content.find("]:");
      if (close != kNone && content.find(']') == close) at += close + 2;
    }
    std::size_t atSigns = 0;
    for (; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '\\' && at + 1 < line.size() && isPunctuation(line[at + 1])) {
        ++at;
      } else if (isDelimiter(c) && ++groupDelimiters_ > kMaxDelimiters) {
        Change({at, kEscape}, kLimitDelimiters);
      } else if (c == '@' && ++atSigns > kMaxAtSigns) {
        atSigns = 1;
        Change({at, kTextBreak}, kLimitAtSigns);
      }
    }
  }

  void Change(Edit e, Limit limit) {
    edits_.push_back(e);
    limits_ |= limit;
  }

  std::string_view text_;
  Lines lines_;
  std::size_t index_ = 0;  // of the current line
  std::vector<Edit> edits_;
  unsigned limits_ = 0;

  std::optional<Fence> fence_;
  std::size_t fenceQuotes_ = 0;
  std::size_t fenceIndent_ = 0;
  std::optional<std::string_view> html_;
  std::size_t htmlQuotes_ = 0;

  // The current paragraph: the lines since the last blank one.
  std::size_t groupLines_ = 0;
  std::size_t groupDelimiters_ = 0;
  bool bracketLine_ = false;
  std::size_t groupEnd_ = kNone;  // the index of its blank line, once known
  std::size_t tableRows_ = 0;     // of the current table, still to come
  std::size_t cellsLeft_ = kMaxTableCells;
};

}  // namespace

Bounded Bound(std::string_view markdown) {
  const std::string_view text = cut(markdown);
  Bounded b = Limiter(text).Run();
  if (text.size() < markdown.size()) b.limits |= kLimitSize;
  return b;
}

std::string LimitNames(unsigned limits) {
  static constexpr std::pair<Limit, const char*> kNames[] = {
      {kLimitSize, "size"},        {kLimitTable, "table"},
      {kLimitNesting, "nesting"},  {kLimitDelimiters, "delimiters"},
      {kLimitAtSigns, "at-signs"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((limits & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace morgenfeld::markdown
