// Accessible markup for GitHub's extensions: task list items whose checkbox is labelled by the
// item's text, table cells aligned by a class that the style sheet keeps (the obsolete align
// attribute loses to it), and footnotes named in the page's language. Thread-safe for trees and
// text that one thread owns.
#pragma once

#include <cmark-gfm.h>

#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// Writes each task list item below `doc` as `<li><label><input type="checkbox" disabled="" />
// text</label>...`: the label holds the checkbox and the item's first paragraph. An item
// without a first paragraph keeps the extension's plain checkbox.
void LabelTasks(cmark_node* doc);

// `html` as the renderer wrote it with each table cell's `align="left|center|right"` written as
// `class="align-left|align-center|align-right"`.
std::string AlignmentClasses(std::string html);

// `html` as the renderer wrote it with the footnotes' section named `section` (aria-label) and
// their links back named `back` in place of "Back to content"; an empty text leaves that name as
// it is.
std::string FootnoteLabels(std::string html, std::string_view section, std::string_view back);

// `html` with every code block reachable by keyboard (tabindex="0"), as a block may scroll.
std::string FocusableCode(std::string html);

// The table of contents `toc` (headings.h) named `label` (aria-label), which tells its nav from
// the site header's; unchanged for an empty label.
std::string LabelContents(std::string toc, std::string_view label);

}  // namespace morgenfeld::markdown
