// The sitemap and the Atom feed of content mode: every published page in every language, with
// its front matter's lastmod or else the modification time of the content file it is made of.
#pragma once

#include <memory>

#include "internal/filesystem/model.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::handlecontent {

// Registers "GET /sitemap.xml" and "GET /feed.xml" on `mux`, both over `store` as the page
// catalogue reads it (each page folder at the root whose name does not begin with "." or "_",
// its content file in each supported language by the catalogue's choice, left out while its
// front matter keeps it unpublished at `options.now()`), with absolute
// addresses on `options.siteOrigin` ("/{lang}/" for the home page, "/{lang}/{uid}" for a page):
//   - /sitemap.xml: one <url> per home page and page in each language, its <lastmod> the
//     front matter's lastmod or the content file's modification time (a home page: the newest of
//     its language), and an <xhtml:link rel="alternate" hreflang> per language the page can be
//     read in plus "x-default" (the default language, else the first of those);
//   - /feed.xml: Atom, one entry per page and language, newest first, with the front matter's
//     title or the title line of its Markdown (the folder name without either), the address as
//     link and id, the front matter's date as published, lastmod (else the modification time) as
//     updated, and the front matter's description or the first paragraph as summary; the feed
//     is titled with `options.siteName` and its alternate link is the default language's home
//     page.
// The feed's titles and summaries come from the beginning of each page's Markdown
// (markdown::Describe), found on `options.renderPool` (a pool of their own when it is null; off the
// I/O loops); no page is rendered. Both documents are all or nothing: a page that is gone (its
// folder or content file not found, or a folder without content file) is left out, and logged
// unless it can be read in another language, but a
// page that cannot be read for any other reason, like a store whose root cannot be listed, answers
// 500 with a short text and "Cache-Control: no-store", and a feed whose summaries cannot be found
// within 5 s (the pool full or slow) 503 with "Retry-After" and "Cache-Control: no-store". Answers
// pass the delivery layer (entity tag, 304, compression; none of these for an error) and carry
// "Cache-Control: public, max-age=45". The routes take the path as it arrives, so `mux` must sit in
// front of the language layer. Call at start-up, from one thread; the handlers are safe from many
// threads and tasks.
void RegisterFeeds(platform::http::ServeMux& mux, std::shared_ptr<const filesystem::FS> store,
                   const Options& options);

}  // namespace morgenfeld::handlecontent
