/*
 * Replaces fenced code blocks in a document tree by ready HTML with a span for each styled stretch
 * of text. HighlightBlocks picks the blocks and keeps the page's budget, Highlight finds the
 * definition and feeds the code line by line to one match object, and appendLine passes the
 * stretches found to a LineWriter. The lines must go in order, since the match object carries its
 * state from one to the next. Whenever a step fails, the block's node stays as it was. The cache
 * of definitions is the only state that calls share, and a mutex guards it.
 */
#include "internal/components/markdown/highlight.h"

#include <t3highlight/highlight.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "internal/components/markdown/tree.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::markdown {

namespace {

// The fence names the site highlights and the library's definition file for each. A fixed list:
// the definitions loaded stay few, and a fence's name never becomes a file name.
constexpr std::array<std::pair<std::string_view, const char*>, 23> kLanguages{{
    {"c", "c.lang"},
    {"cpp", "cxx.lang"},
    {"c++", "cxx.lang"},
    {"cxx", "cxx.lang"},
    {"python", "python3.lang"},
    {"py", "python3.lang"},
    {"sh", "sh.lang"},
    {"bash", "sh.lang"},
    {"shell", "sh.lang"},
    {"javascript", "javascript.lang"},
    {"js", "javascript.lang"},
    {"java", "java.lang"},
    {"ruby", "ruby.lang"},
    {"perl", "perl.lang"},
    {"php", "php.lang"},
    {"css", "css.lang"},
    {"html", "html.lang"},
    {"xml", "xml.lang"},
    {"svg", "svg.lang"},
    {"diff", "diff.lang"},
    {"make", "make.lang"},
    {"makefile", "make.lang"},
    {"markdown", "markdown.lang"},
}};

// The styles of the definitions; a style's number is its index plus one, 0 is plain text.
constexpr std::array<std::string_view, 11> kStyles{
    "keyword",  "string",   "comment",       "number",          "misc", "variable", "error",
    "addition", "deletion", "string-escape", "comment-keyword",
};

// Called by the library while it loads a definition; the number returned comes back later as a
// run's attribute. "comment" at index 2 becomes 3, and a name not in kStyles becomes 0, so its
// text stays plain.
int mapStyle(void*, const char* name) {
  for (std::size_t i = 0; i < kStyles.size(); ++i) {
    if (kStyles[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

struct HighlightFree {
  void operator()(t3_highlight_t* h) const { t3_highlight_free(h); }
};
struct MatchFree {
  void operator()(t3_highlight_match_t* m) const { t3_highlight_free_match(m); }
};
using Definition = std::unique_ptr<t3_highlight_t, HighlightFree>;
using Match = std::unique_ptr<t3_highlight_match_t, MatchFree>;

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The loaded definition of a file of kLanguages, or null when it does not load. A definition is
// only read once loaded, which the library allows from several threads at once.
const t3_highlight_t* definition(const char* file) {
  static std::mutex mutex;
  // The keys are views of the file names, so `file` must live as long as the map, as the literals
  // in kLanguages do. Entries are not erased, which keeps the returned pointers valid after the
  // lock is released.
  static std::map<std::string_view, Definition> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(file);
  if (it == loaded.end()) {
    // A failed load is stored as null too, so it is not tried again. The lock is held while
    // loading, so two threads can't load the same file twice.
    it = loaded
             .emplace(file, Definition(t3_highlight_load(file, mapStyle, nullptr,
                                                         T3_HIGHLIGHT_UTF8 | T3_HIGHLIGHT_USE_PATH,
                                                         nullptr)))
             .first;
  }
  return it->second.get();
}

// Writes a line's runs, each style once for a stretch of runs that share it.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}
  // Closes the last span when appendLine returns, before Highlight adds the line feed; this is
  // what keeps spans within a line.
  ~LineWriter() { close(); }

  void Run(std::string_view text, int style) {
    // Returning before the style is looked at avoids empty spans and lets equal styles on both
    // sides of an empty run share one span.
    if (text.empty()) return;
    if (style < 0 || static_cast<std::size_t>(style) > kStyles.size()) style = 0;
    if (style != open_) {
      close();
      if (style != 0) {
        out_ += "<span class=\"hl-";
        out_ += kStyles[static_cast<std::size_t>(style) - 1];
        out_ += "\">";
      }
      open_ = style;
    }
    out_ += platform::html::Escape(text);
  }

 private:
  void close() {
    if (open_ != 0) out_ += "</span>";
    open_ = 0;
  }

  std::string& out_;
  int open_ = 0;
};

// Appends the markup of one line (without its line feed); false when the highlighter fails.
bool appendLine(std::string& out, t3_highlight_match_t* match, std::string_view line) {
  LineWriter writer(out);
  // The body also runs for the call that returns false, because the text after the last match is
  // reported by that call.
  for (bool more = true; more;) {
    more = t3_highlight_match(match, line.data(), line.size());
    const std::size_t begin = t3_highlight_get_start(match);
    const std::size_t start = t3_highlight_get_match_start(match);
    const std::size_t end = t3_highlight_get_end(match);
    // Checked before the subtractions below, which would wrap on offsets out of order. What was
    // already appended to `out` is dropped by Highlight.
    if (begin > start || start > end || end > line.size()) return false;
    // A step covers two stretches: the text before the match, then the match. With offsets 0, 4
    // and 5 in "x = 1", "x = " gets the first attribute and "1" the second.
    writer.Run(line.substr(begin, start - begin), t3_highlight_get_begin_attr(match));
    writer.Run(line.substr(start, end - start), t3_highlight_get_match_attr(match));
  }
  return true;
}

}  // namespace

std::optional<std::string> Highlight(std::string_view code, std::string_view language) {
  if (code.size() > kMaxHighlightBytes) return std::nullopt;
  const std::string name = lower(language);
  const char* file = nullptr;
  for (const auto& [fence, lang] : kLanguages) {
    if (fence == name) file = lang;
  }
  if (file == nullptr) return std::nullopt;
  const t3_highlight_t* def = definition(file);
  if (def == nullptr) return std::nullopt;
  Match match(t3_highlight_new_match(def));
  if (!match) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < code.size();) {
    std::size_t eol = code.find('\n', at);
    if (eol == std::string_view::npos) eol = code.size();
    // One line that is too long gives up the whole block, not just that line.
    if (eol - at > kMaxHighlightLineBytes) return std::nullopt;
    t3_highlight_next_line(match.get());
    if (!appendLine(out, match.get(), code.substr(at, eol - at))) return std::nullopt;
    if (eol < code.size()) out += '\n';
    // For "a\n" this gives 2, past the size of 2 less one, so the loop ends without an extra empty
    // line.
    at = eol + 1;
  }
  return out;
}

void HighlightBlocks(cmark_node* doc) {
  std::size_t budget = kMaxHighlightPageBytes;
  for (cmark_node* node : tree::NodesOf(doc)) {
    if (cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK) continue;
    const char* info = cmark_node_get_fence_info(node);
    const std::string_view fence = info == nullptr ? "" : info;
    const std::string_view language = fence.substr(0, fence.find_first_of(" \t"));
    const std::string_view code = tree::Literal(node);
    // A block too big for what is left is passed over, but the loop goes on: with 16 KiB left, one
    // of 20 KiB stays plain and a later one of 10 KiB still fits.
    if (language.empty() || code.size() > budget) continue;
    std::optional<std::string> marked = Highlight(code, language);
    if (!marked) continue;
    // Only blocks that were highlighted use up the budget.
    budget -= code.size();
    const std::string markup = "<pre><code class=\"language-" + platform::html::Escape(language) +
                               "\">" + *marked + "</code></pre>\n";
    // The old node goes only once its replacement is in the tree; otherwise the code would vanish
    // from the page.
    if (tree::AddMarkup(node, CMARK_NODE_HTML_BLOCK, markup)) cmark_node_free(node);
  }
}

}  // namespace morgenfeld::markdown
