#include "internal/components/markdown/headings.h"

#include <string_view>
#include <vector>

#include "internal/components/markdown/anchors.h"
#include "internal/components/markdown/text.h"
#include "internal/components/markdown/tree.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::markdown {

namespace {

namespace html = platform::html;

struct Entry {
  int level;
  std::string id;
  std::string text;  // plain text, not escaped
};

// Replaces `heading` by its markup with `id` and a link to it after its text. The link's text
// "#" adds little to the heading's accessible name.
void anchor(cmark_node* heading, const std::string& id, cmark_llist* extensions) {
  const std::string level = std::to_string(cmark_node_get_heading_level(heading));
  const std::string escaped = html::Escape(id);
  std::string markup = tree::RenderHTML(heading, extensions);
  // The renderer writes exactly "<hN>" ... "</hN>\n" for a heading.
  const std::string open = "<h" + level + ">";
  const std::string close = "</h" + level + ">\n";
  if (!markup.starts_with(open) || !markup.ends_with(close)) return;
  markup.replace(markup.size() - close.size(), close.size(),
                 " <a class=\"anchor\" href=\"#" + escaped + "\">#</a>" + close);
  markup.replace(0, open.size(), "<h" + level + " id=\"" + escaped + "\">");
  if (tree::AddMarkup(heading, CMARK_NODE_HTML_BLOCK, markup)) cmark_node_free(heading);
}

std::string link(const Entry& e) {
  return "<li><a href=\"#" + html::Escape(e.id) + "\">" + html::Escape(e.text) + "</a>";
}

std::string contents(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::string out = "<nav class=\"toc\">\n<ul>\n";
  int open = 0;        // the level of the outer list's item that is open, 0 for none
  bool inner = false;  // that item's nested list is open
  for (const Entry& e : entries) {
    if (e.level == 3 && open == 2) {
      if (!inner) out += "\n<ul>\n";
      inner = true;
      out += link(e) + "</li>\n";
      continue;
    }
    if (inner) out += "</ul>\n";
    if (open != 0) out += "</li>\n";
    inner = false;
    out += link(e);
    open = e.level;
  }
  if (inner) out += "</ul>\n";
  out += "</li>\n</ul>\n</nav>\n";
  return out;
}

}  // namespace

std::string AnchorHeadings(cmark_node* doc, cmark_llist* extensions) {
  PageIDs ids;
  std::vector<Entry> entries;
  for (cmark_node* node : tree::NodesOf(doc)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    const int level = cmark_node_get_heading_level(node);
    std::string text = CollapseWhitespace(tree::PlainText(node, false));
    std::string id = ids.Unique(HeadingID(text));
    const bool top = cmark_node_parent(node) == doc;
    if (top && (level == 2 || level == 3) && !text.empty()) {
      entries.push_back({level, id, std::move(text)});
    }
    anchor(node, id, extensions);
  }
  return contents(entries);
}

}  // namespace morgenfeld::markdown
