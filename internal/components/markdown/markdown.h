// Renders the Markdown of a content page into safe HTML: CommonMark with tables, strikethrough,
// autolinks, task lists and footnotes (cmark-gfm). Every heading gets an id and a link to itself
// (headings.h), task list checkboxes are labelled by their item's text, table cells are aligned
// by class, and fenced code with a known language is highlighted (highlight.h). Raw HTML in the
// source never gets through: HTML blocks and comments are dropped, inline tags are dropped and the
// text between them stays. A link whose scheme is not http, https, mailto, tel, ftp or ftps gets
// the inert address of the component runtime (platform::html::InvalidURL). Relative references
// resolve inside the store, never above its root:
//   - `![x](foto.jpg)`, `./foto.jpg`, `../andere/bild.png`, `/andere/bild.png`: the markup of
//     Links::image for the store path; an image that names no store file (above the root, a
//     folder) or has a refused scheme (`data:`, `javascript:`) is replaced by its alt text; an
//     http(s) image of another host stays as it is.
//   - `[y](../andere/)`, `[z](andere)`, `./andere`, `/andere`: the address of Links::page, with
//     the query and fragment written after the name kept; `../` and `/` name the home page.
//   - a link to anything else of the store (`doc.pdf`, `andere/unter`, `../../etc/passwd`) or
//     to a draft (`../_entwurf`) is dropped and its text stays, as is an image of a draft;
//     `#anchor`, other hosts and other site addresses written from the root (`/feed.xml`) stay as
//     they are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// How the references of one page resolve. All callbacks must be set. They are called on the
// thread that calls Render, while it runs, in the order of the references in the page.
struct Links {
  // The address of another page of the site in the current language, for a page folder name
  // ("andere" -> "/de/andere"); called for relative links that name a page folder
  // ("andere", "../andere/", "./andere"). The name is percent-decoded and holds no "/"; the
  // empty name stands for the home page ("../", "/"). The address is escaped for the href
  // attribute and checked like any link address.
  std::function<std::string(std::string_view pageUID)> page;
  // The markup of an image of the page's own folder (or another store path), for a store path
  // ("/kueste/foto.jpg", percent-decoded, never "." or ".." in it) and the alt text (plain text,
  // not escaped); writes the whole <img ...> element. The markup goes out unchanged, so it must
  // escape what it writes.
  std::function<std::string(std::string_view storePath, std::string_view alt)> image;
};

// What a page asks of its rendering besides the Markdown.
struct RenderOptions {
  // Begin the body with a table of contents of its level-2 and level-3 headings
  // (`<nav class="toc">`, see headings.h); none when the page has no such heading.
  bool toc = false;
  // The table of contents' aria-label in the page's language ("Inhalt"); empty for none.
  std::string tocLabel{};
  // The names, in the page's language, of the footnotes' section ("Fußnoten") and of their links
  // back to the text ("Zurück zum Text"); empty: none for the section, and cmark-gfm's English
  // "Back to content" for the links.
  std::string footnotes{};
  std::string footnoteBack{};
  // Leave the title line in the body, for a page whose title is named elsewhere (its front
  // matter); Rendered::title still gives its text.
  bool keepTitle = false;
};

struct Rendered {
  // The text of the first level-1 heading with text at the top level (the "title line"), or
  // empty. Plain text, not escaped, whitespace collapsed.
  std::string title;
  // The body without that heading, safe HTML.
  std::string html;
  // The plain text (not escaped) of the first paragraph that has text, images left out,
  // whitespace collapsed, cut at a word to at most 160 characters ending in "…".
  std::string description;
  // The bits of the limits (limits.h) that changed the page before it was parsed; 0 for none.
  unsigned limits = 0;
};

// Renders `markdown` of the page whose store folder is `folder` ("/kueste"), within the limits of
// limits.h. Never fails: malformed Markdown renders as text, invalid UTF-8 as U+FFFD. Thread-safe
// (the parse step of concurrent calls takes turns, see markdown.cpp).
Rendered Render(std::string_view markdown, std::string_view folder, const Links& links,
                const RenderOptions& options = {});

// What Render says of a page besides its body: the title and the description, each as Render
// gives it (empty when there is none).
struct Summary {
  std::string title;
  std::string description;
};

// The title and description of `markdown`, found without rendering the page: only its
// beginning is parsed, up to a blank line within the first 4 KiB, and when either is still
// missing within 16 KiB, then within 64 KiB (kSummaryBytes); what lies beyond is not read. The
// same as Render's for a page that holds both in that beginning. Never fails; thread-safe.
Summary Describe(std::string_view markdown, std::string_view folder);

// The most of a page's Markdown that Describe reads: its first kSummaryBytes bytes give the same
// summary as the whole text.
inline constexpr std::size_t kSummaryBytes = 64 * 1024;

}  // namespace morgenfeld::markdown
