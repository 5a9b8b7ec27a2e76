// Markdown pages with the link resolution and the limits: whatever the text, Render returns, its
// HTML holds only the renderer's own elements with no event attributes and no script addresses,
// every store path it asks for lies inside the store, every page name is one name, and the title
// and description are collapsed text within their length, as are Describe's. The limits only
// ever cut the text after a whole line or character and put backslashes and empty comments into
// it, and leave it unchanged when none of them applies. The ids of the headings are unique, made
// of the id rule's characters only and apart from the footnotes' ids, with or without a table
// of contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/components/markdown/anchors.h"
#include "internal/components/markdown/limits.h"
#include "internal/components/markdown/markdown.h"
#include "internal/platform/html/html.h"
#include "tests/support/html_check.h"

namespace {

namespace md = morgenfeld::markdown;
namespace html = morgenfeld::platform::html;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "markdown: %s\n", what.c_str());
  std::abort();
}

// Whether `path` is a path from the store's root with no empty, "." or ".." segment.
bool insideStore(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Collapsed text: no space at either end, no two in a row, no other whitespace.
bool collapsed(std::string_view text) {
  if (text.starts_with(' ') || text.ends_with(' ')) return false;
  if (text.find("  ") != std::string_view::npos) return false;
  return text.find_first_of("\t\n\r\f\v") == std::string_view::npos;
}

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Checks that `bounded` is a beginning of `text` with only backslashes and empty comments put in,
// the whole of it unless the size limit applied.
void checkBounded(std::string_view text, const md::Bounded& bounded) {
  constexpr std::string_view kComment = "<!---->";
  const std::string_view out = bounded.text;
  std::size_t i = 0;
  for (std::size_t j = 0; j < out.size();) {
    if (i < text.size() && out[j] == text[i]) {
      ++i, ++j;
    } else if (out.substr(j).starts_with(kComment)) {
      j += kComment.size();
    } else if (out[j] == '\\') {
      ++j;
    } else {
      Fail("the limits changed the text at byte " + std::to_string(i));
    }
  }
  if (i > md::kMaxBytes) Fail("longer than the size limit");
  if (i < text.size() && (bounded.limits & md::kLimitSize) == 0) Fail("cut without the size limit");
  if (bounded.limits == 0 && out != text) Fail("changed without a limit");
}

// Whether `id` could come from the id rule: no ASCII but lower case letters, digits, "-" and "_",
// no "-" at either end or twice in a row, and not one of the footnotes' ids.
bool ruleID(std::string_view id) {
  if (id.empty() || id.starts_with('-') || id.ends_with('-')) return false;
  if (id.find("--") != std::string_view::npos) return false;
  if (id.starts_with("fn-") || id.starts_with("fnref-")) return false;
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) continue;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Checks the ids of the headings in `html`: each follows the rule and none comes twice.
void checkHeadingIDs(std::string_view html) {
  std::set<std::string_view> seen;
  for (std::size_t at = html.find("<h"); at != std::string_view::npos;
       at = html.find("<h", at + 1)) {
    if (at + 3 >= html.size() || html[at + 2] < '1' || html[at + 2] > '6') continue;
    if (html.substr(at + 3).starts_with(">")) Fail("heading without an id");
    if (!html.substr(at + 3).starts_with(" id=\"")) continue;
    const std::size_t start = at + 8;
    const std::size_t end = html.find('"', start);
    const std::string_view id = html.substr(start, end - start);
    if (!ruleID(id)) Fail("heading id outside the rule: " + std::string(id));
    if (!seen.insert(id).second) Fail("heading id twice: " + std::string(id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const md::Links links{
      [](std::string_view uid) {
        if (uid.find('/') != std::string_view::npos) Fail("page name with a slash");
        return "/de/" + std::string(uid);
      },
      [](std::string_view path, std::string_view alt) {
        if (!insideStore(path)) Fail("image path outside the store: " + std::string(path));
        return "<img src=\"/de/images" + html::Escape(path) + "\" alt=\"" + html::Escape(alt) +
               "\">";
      },
  };
  const md::Rendered got = md::Render(text, "/kueste", links);
  if (std::string fault = md::check::Fault(got.html); !fault.empty()) Fail(fault);
  checkHeadingIDs(got.html);
  if (!ruleID(md::HeadingID(text))) Fail("the id rule broke its own rule");
  const md::Rendered withTOC = md::Render(text, "/kueste", links, {.toc = true});
  if (std::string fault = md::check::Fault(withTOC.html); !fault.empty()) Fail(fault);
  if (!withTOC.html.ends_with(got.html)) Fail("the table of contents changed the body");
  if (!collapsed(got.title)) Fail("title not collapsed");
  if (!collapsed(got.description)) Fail("description not collapsed");
  if (characters(got.description) > 160) Fail("description longer than 160 characters");
  const md::Bounded bounded = md::Bound(text);
  checkBounded(text, bounded);
  if (got.limits != bounded.limits) Fail("Render applied other limits than Bound");
  const md::Summary summary = md::Describe(text, "/kueste");
  if (!collapsed(summary.title)) Fail("summary title not collapsed");
  if (!collapsed(summary.description)) Fail("summary not collapsed");
  if (characters(summary.description) > 160) Fail("summary longer than 160 characters");
  return 0;
}
