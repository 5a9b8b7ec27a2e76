// The render step of every HTML response and the site's document layout.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/html/html.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::web::layouts {

// Writes `component` to `w`: alone for htmx requests (header HX-Request exactly "true"), otherwise
// as the child of Base("hello", cdnOrigin). Writes the diagnostic line "layout:  true" (or "false"
// when the query has a parameter c) to standard output first. A rendering failure is logged and
// nothing else happens: no status is set, what was sent stays sent. Safe from many threads.
void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, const platform::html::Component& component,
            std::string_view cdnOrigin);

// The document layout: head (the preload extension from the CDN at `cdnOrigin`, which must outlive
// the component), the header with the home link and one link per supported language, and `main`
// holding the child handed over. Fails with the context's error when it is already done, or with
// a failed write.
platform::html::Component Base(std::string title, std::string_view cdnOrigin);

// What the content-mode document says about its page, all made by the caller.
struct DocumentMeta {
  // The whole text of <title> and og:title.
  std::string title;
  // <meta name="description"> and og:description.
  std::string description;
  // og:type: "website" for the home page, "article" for a page.
  std::string type = "website";
  // Absolute address of og:image; empty for none.
  std::string image;
  // Absolute canonical address (also og:url); empty for none (error pages).
  std::string canonical;
  // The rel="alternate" links: hreflang code ("de", "x-default") and absolute address.
  std::vector<std::pair<std::string, std::string>> alternates;
  // Address of the Atom feed linked from the head; empty for none.
  std::string feed;
  // The languages the page does not exist in: the header's switch to each of them leads to that
  // language's home page instead.
  std::vector<std::string> homeLanguages;
  // Asks search engines to keep the page out of their index (error pages).
  bool noindex = false;
};

// The built-in addresses the content-mode document links to; the defaults are the plain paths
// of the built-in set.
struct Assets {
  std::string stylesheet = "/css/output.css";
  std::string favicon = "/favicon.png";
  std::string htmx = "/js/htmx.min.js";
  std::string preload = "/js/preload.min.js";
  std::string language = "/js/lang.js";
  // The font the first text needs, preloaded from the head so that it comes with the style
  // sheet rather than after it; empty for none (the address must be the one the sheet names).
  std::string font;
};

// The site as the content-mode document shows it: its name (home link, og:site_name) and the
// addresses of its built-in files.
struct Site {
  std::string name;
  Assets assets;
  // What the header's links begin with ("/preview" for a site mounted there); empty for none.
  std::string addressPrefix;
};

// Whether `r` asks content mode for a fragment: an htmx request (HX-Request "true") that is no
// history restore, which needs the whole document. Safe from many threads.
bool WantsFragment(const platform::http::Request& r);

// Writes `component` to `w` in content mode: as a fragment for htmx requests (HX-Request
// "true", but not a history restore, which needs the whole document), otherwise as the child
// of Document(meta, site). The fragment carries, besides the component, the site header for
// htmx's out-of-band swap, so that the header's links follow the page, and a template of the
// page's title and metadata; the component sits in an element whose data-lang names the page's
// language. The built-in language script copies both into the document. Sets Content-Type
// to HTML and adds "HX-History-Restore-Request" to Vary, as the answer depends on it, then
// sends `status` (header fields the caller sets must be set before). A rendering failure is
// logged and nothing else happens: what was sent stays sent. Safe from many threads.
void RenderContent(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
                   const platform::http::Request& r, const platform::html::Component& component,
                   const DocumentMeta& meta, const Site& site, int status = 200);

// The content-mode document: head (title and metadata from `meta`, the built-in style sheet and
// deferred scripts of `site.assets`, no outside address), the site header with the home link
// and one link per supported language (the current path in that language, or that language's
// home page for one of meta.homeLanguages), and `main` holding
// the child handed over inside the language element. Refers to `meta` and `site`, which must
// outlive it. Fails with the context's error when it is already done, or with a failed write.
platform::html::Component Document(const DocumentMeta& meta, const Site& site);

// The htmx answer of content mode: the site header marked for an out-of-band swap and, inside the
// language element, a template holding the page's <title> and metadata, then the child handed
// over. Refers to `meta` and `site`, which
// must outlive it. Fails as Document does.
platform::html::Component Fragment(const DocumentMeta& meta, const Site& site);

}  // namespace morgenfeld::web::layouts
