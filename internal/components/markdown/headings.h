// The headings of a rendered page: each gets its id (anchors.h) and a link to itself, and the
// page may begin with a table of contents of its sections. Works on one page's document tree;
// thread-safe for trees that one thread owns.
#pragma once

#include <cmark-gfm.h>

#include <string>

namespace morgenfeld::markdown {

// Gives every heading below `doc` its id and self-link: `<h2 id="wellen">Wellen <a
// class="anchor" href="#wellen">#</a></h2>`. Returns the table of contents of the level-2 and
// level-3 headings at the top level (level-3 ones nested under the level-2 one before them) as
// `<nav class="toc">` with a list of links, or empty text when there are none. `extensions` are
// the parser's syntax extensions, for rendering the headings' text.
std::string AnchorHeadings(cmark_node* doc, cmark_llist* extensions);

}  // namespace morgenfeld::markdown
