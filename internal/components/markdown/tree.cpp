/*
 * Reads and edits cmark-gfm document trees: both walks run cmark's iterator and act on enter
 * events, so a container's exit does not count it twice. Pointers and views handed out belong to
 * the tree, and a new raw node does too once it is linked in.
 */
#include "internal/components/markdown/tree.h"

#include <cstdlib>

namespace morgenfeld::markdown::tree {

std::string_view Literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

std::vector<cmark_node*> NodesOf(cmark_node* root) {
  std::vector<cmark_node*> out;
  Iter iter(cmark_iter_new(root));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (ev == CMARK_EVENT_ENTER) out.push_back(cmark_iter_get_node(iter.get()));
  }
  return out;
}

std::string PlainText(cmark_node* root, bool withImages) {
  std::string out;
  Iter iter(cmark_iter_new(root));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev != CMARK_EVENT_ENTER) continue;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += Literal(node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      case CMARK_NODE_IMAGE:
        // Jumping to the image's exit skips its children, which hold the alt text. The root is
        // exempt, so a call on an image itself still gives its alt text.
        if (node != root && !withImages) cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
        break;
      default:
        break;
    }
  }
  return out;
}

bool AddMarkup(cmark_node* node, cmark_node_type type, const std::string& markup, bool inside) {
  cmark_node* raw = cmark_node_new(type);
  cmark_node_set_literal(raw, markup.c_str());
  if (inside ? cmark_node_append_child(node, raw) : cmark_node_insert_before(node, raw)) {
    return true;
  }
  // A node that was not linked in has no tree to free it, for example when cmark refuses this type
  // as a child of `node`.
  cmark_node_free(raw);
  return false;
}

std::string RenderHTML(cmark_node* root, cmark_llist* extensions) {
  char* out = cmark_render_html(root, CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES, extensions);
  std::string html(out);
  std::free(out);
  return html;
}

}  // namespace morgenfeld::markdown::tree
