#include "internal/components/markdown/gfm.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <string_view>

#include "internal/components/markdown/tree.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::markdown {

namespace {

bool isTask(cmark_node* node) {
  if (cmark_node_get_type(node) != CMARK_NODE_ITEM) return false;
  const char* type = cmark_node_get_type_string(node);
  return type != nullptr && std::string_view(type) == "tasklist";
}

void label(cmark_node* item) {
  cmark_node* para = cmark_node_first_child(item);
  if (para == nullptr || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return;
  cmark_node* first = cmark_node_first_child(para);
  if (first == nullptr) return;
  const bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
  const std::string open = checked
                               ? "<label><input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                               : "<label><input type=\"checkbox\" disabled=\"\" /> ";
  if (!tree::AddMarkup(first, CMARK_NODE_HTML_INLINE, open)) return;
  tree::AddMarkup(para, CMARK_NODE_HTML_INLINE, "</label>", true);
  // The item is a plain list item from now on: the extension would write a second checkbox.
  cmark_node_set_syntax_extension(item, nullptr);
}

// Replaces every `from` in `html` by `to`.
void replaceAll(std::string& html, std::string_view from, std::string_view to) {
  for (std::size_t at = html.find(from); at != std::string::npos; at = html.find(from, at)) {
    html.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

void LabelTasks(cmark_node* doc) {
  for (cmark_node* node : tree::NodesOf(doc)) {
    if (isTask(node)) label(node);
  }
}

// The renderer's cells are the only "<td align=" and "<th align=" of its output: text is escaped
// and raw HTML of the source never gets through.
std::string AlignmentClasses(std::string html) {
  for (std::string_view cell : {"td", "th"}) {
    const std::string tag = "<" + std::string(cell);
    replaceAll(html, tag + " align=\"", tag + " class=\"align-");
  }
  return html;
}

// Like the cells, the renderer's footnote markup is the only one of its kind in its output.
std::string FootnoteLabels(std::string html, std::string_view section, std::string_view back) {
  if (!section.empty()) {
    constexpr std::string_view kSection = "<section class=\"footnotes\" data-footnotes>";
    replaceAll(html, kSection,
               std::string(kSection.substr(0, kSection.size() - 1)) + " aria-label=\"" +
                   platform::html::Escape(section) + "\">");
  }
  if (!back.empty()) {
    replaceAll(html, "data-footnote-backref aria-label=\"Back to content\"",
               "data-footnote-backref aria-label=\"" + platform::html::Escape(back) + "\"");
  }
  return html;
}

// Code blocks may scroll sideways, so that a keyboard must be able to reach them; the renderer's
// code blocks are the only "<pre" of its output.
std::string FocusableCode(std::string html) {
  replaceAll(html, "<pre", "<pre tabindex=\"0\"");
  return html;
}

std::string LabelContents(std::string toc, std::string_view label) {
  constexpr std::string_view kNav = "<nav class=\"toc\"";
  if (label.empty() || !toc.starts_with(kNav)) return toc;
  toc.insert(kNav.size(), " aria-label=\"" + platform::html::Escape(label) + "\"");
  return toc;
}

}  // namespace morgenfeld::markdown
