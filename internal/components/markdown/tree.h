// Small helpers over cmark-gfm's document tree that the renderer's steps share: owning pointers,
// a node's literal, the nodes in document order and the text a reader sees. Thread-safe for
// trees that one thread owns.
#pragma once

#include <cmark-gfm.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morgenfeld::markdown::tree {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using Node = std::unique_ptr<cmark_node, NodeFree>;
using Iter = std::unique_ptr<cmark_iter, IterFree>;

// The literal of `node`; empty when it has none.
std::string_view Literal(cmark_node* node);

// The nodes below `root` (itself included) in document order, entered.
std::vector<cmark_node*> NodesOf(cmark_node* root);

// The text a reader sees in `root`: text and code as written, line breaks as spaces, and the alt
// text of images only when `withImages` is set. Not collapsed.
std::string PlainText(cmark_node* root, bool withImages);

// Puts a new raw HTML node of `type` (CMARK_NODE_HTML_INLINE or CMARK_NODE_HTML_BLOCK) holding
// `markup` before `node`, or at the end of `node`'s children when `inside` is set. The markup goes
// out unchanged, so it must be safe HTML. Returns false (and adds nothing) where it cannot go.
bool AddMarkup(cmark_node* node, cmark_node_type type, const std::string& markup,
               bool inside = false);

// The HTML of `root` and what lies below it, rendered with the parser's `extensions`. Raw HTML
// nodes go out unchanged: after the renderer's rewriting the only ones left are the markup it
// writes itself (Links::image's, headings, labels, highlighted code).
std::string RenderHTML(cmark_node* root, cmark_llist* extensions);

}  // namespace morgenfeld::markdown::tree
