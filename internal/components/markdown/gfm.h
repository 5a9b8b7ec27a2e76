// Accessible markup for two of GitHub's extensions: task list items whose checkbox is labelled by
// the item's text, and table cells aligned by a class that the style sheet keeps (the obsolete
// align attribute loses to it). Thread-safe for trees and text that one thread owns.
#pragma once

#include <cmark-gfm.h>

#include <string>

namespace morgenfeld::markdown {

// Writes each task list item below `doc` as `<li><label><input type="checkbox" disabled="" />
// text</label>...`: the label holds the checkbox and the item's first paragraph. An item
// without a first paragraph keeps the extension's plain checkbox.
void LabelTasks(cmark_node* doc);

// `html` as the renderer wrote it with each table cell's `align="left|center|right"` written as
// `class="align-left|align-center|align-right"`.
std::string AlignmentClasses(std::string html);

}  // namespace morgenfeld::markdown
