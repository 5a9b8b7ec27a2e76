#include "internal/components/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/components/markdown/blocks.h"
#include "internal/components/markdown/gfm.h"
#include "internal/components/markdown/headings.h"
#include "internal/components/markdown/highlight.h"
#include "internal/components/markdown/limits.h"
#include "internal/components/markdown/references.h"
#include "internal/components/markdown/text.h"
#include "internal/components/markdown/tree.h"
#include "internal/platform/html/html.h"

namespace morgenfeld::markdown {

namespace {

// The longest description, in characters, the "…" that ends a shortened one included.
constexpr std::size_t kDescriptionLength = 160;

// The GitHub extensions the pages may use. Raw HTML needs no tag filter: it never gets through.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// Invalid UTF-8 becomes U+FFFD, so the title and description are always valid text.
constexpr int kParseOptions = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
using Parser = std::unique_ptr<cmark_parser, ParserFree>;
using tree::Node;
using tree::NodesOf;
using tree::PlainText;

// The registry of extensions is global and filled without a lock: once, before any parser.
void registerExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

Parser newParser() {
  registerExtensions();
  Parser parser(cmark_parser_new(kParseOptions));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  return parser;
}

// The document tree of `markdown`. libcmark-gfm 0.29 marks the characters its inline extensions
// react to ("~" of strikethrough, ":" and "w" of autolink) in one table shared by all parsers,
// set when the inline pass of a parse begins and cleared when it ends; a parse beside another one
// can therefore miss them. No public call keeps them set: the clearing follows each extension's
// own list of characters, and strikethrough stops working without that list. Parses take turns
// (feeding too: it is a small part of a parse, and the library promises nothing of what it reads);
// the rewriting and rendering that follow run side by side.
Node parse(cmark_parser* parser, std::string_view markdown) {
  static std::mutex turn;
  const std::lock_guard<std::mutex> lock(turn);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  return Node(cmark_parser_finish(parser));
}

// Puts `added` (a new node) before `node`, or frees it when `node`'s parent cannot hold it.
// Returns whether it was put in.
bool insertBefore(cmark_node* node, cmark_node* added) {
  if (cmark_node_insert_before(node, added)) return true;
  cmark_node_free(added);
  return false;
}

// Replaces `node` by its children, in their order. Where its parent cannot hold one of them, the
// node stays around the rest with the inert address.
void unwrap(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) {
    if (!cmark_node_insert_before(node, child)) {
      cmark_node_set_url(node, std::string(platform::html::InvalidURL).c_str());
      return;
    }
  }
  cmark_node_free(node);
}

// Replaces `node` by raw `markup`. It goes out unchanged: the HTML renderer runs in its unsafe
// mode, as every piece of raw HTML of the source has been removed before.
void replaceWithMarkup(cmark_node* node, const std::string& markup) {
  tree::AddMarkup(node, CMARK_NODE_HTML_INLINE, markup);
  cmark_node_free(node);
}

// Replaces `node` by a text node holding `text`, or removes it when `text` is empty.
void replaceWithText(cmark_node* node, const std::string& text) {
  if (!text.empty()) {
    cmark_node* plain = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(plain, text.c_str());
    insertBefore(node, plain);
  }
  cmark_node_free(node);
}

// What to do with one link or image of the page, decided in document order (so the callbacks
// are called in that order) and done afterwards.
struct Change {
  enum class Kind { kNone, kSetURL, kUnwrap, kMarkup, kText, kRemove };
  cmark_node* node;
  Kind kind;
  std::string value;  // the new address, the markup or the text
};

Change linkChange(cmark_node* link, std::string_view folder, const Links& links) {
  const char* url = cmark_node_get_url(link);
  LinkTarget target = ResolveLink(url == nullptr ? "" : url, folder);
  switch (target.kind) {
    case LinkTarget::Kind::kKeep:
      return {link, Change::Kind::kNone, {}};
    case LinkTarget::Kind::kInert:
      return {link, Change::Kind::kSetURL, std::string(platform::html::InvalidURL)};
    case LinkTarget::Kind::kPage: {
      // The site's address is checked like any other, should it ever carry a scheme.
      const std::string address = links.page(target.page) + target.suffix;
      return {link, Change::Kind::kSetURL, std::string(platform::html::SanitizeURL(address))};
    }
    case LinkTarget::Kind::kDrop:
      break;
  }
  return {link, Change::Kind::kUnwrap, {}};
}

Change imageChange(cmark_node* image, std::string_view folder, const Links& links) {
  const char* url = cmark_node_get_url(image);
  ImageTarget target = ResolveImage(url == nullptr ? "" : url, folder);
  std::string alt = CollapseWhitespace(PlainText(image, true));
  switch (target.kind) {
    case ImageTarget::Kind::kKeep:
      return {image, Change::Kind::kNone, {}};
    case ImageTarget::Kind::kStore:
      return {image, Change::Kind::kMarkup, links.image(target.storePath, alt)};
    case ImageTarget::Kind::kDrop:
      break;
  }
  return {image, Change::Kind::kText, std::move(alt)};
}

void apply(const Change& change) {
  switch (change.kind) {
    case Change::Kind::kNone:
      break;
    case Change::Kind::kSetURL:
      cmark_node_set_url(change.node, change.value.c_str());
      break;
    case Change::Kind::kUnwrap:
      unwrap(change.node);
      break;
    case Change::Kind::kMarkup:
      replaceWithMarkup(change.node, change.value);
      break;
    case Change::Kind::kText:
      replaceWithText(change.node, change.value);
      break;
    case Change::Kind::kRemove:
      cmark_node_free(change.node);
      break;
  }
}

// Drops raw HTML and resolves every link and image address. The changes are made from the last
// node to the first, so that a node is replaced only after everything nested inside it.
void rewrite(cmark_node* doc, std::string_view folder, const Links& links) {
  std::vector<Change> changes;
  for (cmark_node* node : NodesOf(doc)) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        changes.push_back({node, Change::Kind::kRemove, {}});
        break;
      case CMARK_NODE_LINK:
        changes.push_back(linkChange(node, folder, links));
        break;
      case CMARK_NODE_IMAGE:
        changes.push_back(imageChange(node, folder, links));
        break;
      default:
        break;
    }
  }
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) apply(*it);
}

// Removes the paragraphs left without content, such as one that held raw HTML alone.
void dropEmptyParagraphs(cmark_node* doc) {
  for (cmark_node* node : NodesOf(doc)) {
    if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH && !cmark_node_first_child(node)) {
      cmark_node_free(node);
    }
  }
}

// The text of the first level-1 heading with text at the top level of `doc`, which is taken out
// unless `keep`.
std::string takeTitle(cmark_node* doc, bool keep = false) {
  for (cmark_node* node = cmark_node_first_child(doc); node; node = cmark_node_next(node)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING ||
        cmark_node_get_heading_level(node) != 1) {
      continue;
    }
    std::string title = CollapseWhitespace(PlainText(node, false));
    if (title.empty()) continue;
    if (!keep) cmark_node_free(node);
    return title;
  }
  return {};
}

// The text of the first paragraph that has some, images left out, shortened.
std::string describe(cmark_node* doc) {
  for (cmark_node* node : NodesOf(doc)) {
    if (cmark_node_get_type(node) != CMARK_NODE_PARAGRAPH) continue;
    std::string text = CollapseWhitespace(PlainText(node, false));
    if (!text.empty()) return Shorten(text, kDescriptionLength);
  }
  return {};
}

// The beginning of `text` that Describe parses for a bound of `bytes`: up to its last blank line
// within them, so that no paragraph is cut; without one, its last whole line, or as many whole
// characters as fit; the whole text when it is shorter.
std::string_view beginning(std::string_view text, std::size_t bytes) {
  // A text of just `bytes` may be the beginning of a longer one.
  if (text.size() < bytes) return text;
  const std::string_view head = text.substr(0, bytes);
  blocks::Lines lines(head);
  std::size_t lastBlank = 0;
  std::size_t lastLine = 0;
  std::string_view line, ending;
  while (lines.Next(line, ending)) {
    if (ending.empty()) break;  // a line the bound cuts
    lastLine = lines.Offset();
    if (blocks::IsBlank(line)) lastBlank = lastLine;
  }
  if (lastBlank > 0) return text.substr(0, lastBlank);
  if (lastLine > 0) return text.substr(0, lastLine);
  return text.substr(0, blocks::CharacterStart(text, bytes));
}

// The references of a text read for its words only: pages and images resolve to nothing.
const Links& wordsOnly() {
  static const Links links{[](std::string_view) { return std::string(); },
                           [](std::string_view, std::string_view) { return std::string(); }};
  return links;
}

}  // namespace

Rendered Render(std::string_view markdown, std::string_view folder, const Links& links,
                const RenderOptions& options) {
  const Bounded bounded = Bound(markdown);
  Parser parser = newParser();
  Node doc = parse(parser.get(), bounded.text);
  rewrite(doc.get(), folder, links);
  dropEmptyParagraphs(doc.get());
  Rendered out;
  out.title = takeTitle(doc.get(), options.keepTitle);
  out.description = describe(doc.get());
  cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());
  LabelTasks(doc.get());
  HighlightBlocks(doc.get());
  const std::string toc = AnchorHeadings(doc.get(), extensions);
  out.html = FocusableCode(FootnoteLabels(AlignmentClasses(tree::RenderHTML(doc.get(), extensions)),
                                          options.footnotes, options.footnoteBack));
  if (options.toc) out.html.insert(0, LabelContents(toc, options.tocLabel));
  out.limits = bounded.limits;
  return out;
}

Summary Describe(std::string_view markdown, std::string_view folder) {
  Summary out;
  for (std::size_t bytes : {std::size_t{4 * 1024}, std::size_t{16 * 1024}, kSummaryBytes}) {
    const std::string_view head = beginning(markdown, bytes);
    Parser parser = newParser();
    Node doc = parse(parser.get(), Bound(head).text);
    rewrite(doc.get(), folder, wordsOnly());
    dropEmptyParagraphs(doc.get());
    out.title = takeTitle(doc.get());
    out.description = describe(doc.get());
    if ((!out.title.empty() && !out.description.empty()) || head.size() == markdown.size()) break;
  }
  return out;
}

}  // namespace morgenfeld::markdown
