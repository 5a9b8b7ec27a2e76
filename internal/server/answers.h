// The layer that answers the content site's pages from memory while the site has not changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/components/page/page.h"
#include "internal/filesystem/changes.h"
#include "internal/platform/http/http.h"
#include "internal/server/answer_memory.h"
#include "internal/server/requests.h"

namespace morgenfeld::server {

struct AnswersOptions {
  // Where the answers are kept.
  std::shared_ptr<const AnswerMemory> memory;
  // The version of the site's content that every kept answer is checked against.
  std::shared_ptr<const filesystem::Changes> changes;
  // Which route a path takes: only the home pages, the pages, the sitemap and the feed are kept.
  std::shared_ptr<const RequestMetrics> routes;
  // The clock the publishing rules are weighed against.
  page::Clock now = platform::codec::Now;
  // How many calls of the store have failed so far (other than "not found"); null for a store
  // that never fails. An answer made while the count moved may lack what the store could not
  // give, and is not kept.
  std::function<uint64_t()> storeFailures;
};

// A wrapper that answers a GET or HEAD of a home page, a page, the sitemap or the feed without a
// query from `options.memory` when an answer made at the version of the site's content now
// (Changes::Version) is kept under the request's target, the form htmx asks for (fragment or
// document) and the coding the request accepts, and its publishing rules still hold: with the
// kept fields and body, or 304 with the kept fields but Content-Type, Content-Encoding and
// Content-Length when its If-None-Match names the kept ETag. Otherwise `next` answers a GET
// under page::WithSchedule and without If-None-Match, and its answer is held whole: a 200 with
// an ETag or a 404, of at most 1 MiB, without "no-store" and not cut short, is kept when the
// version has not moved meanwhile; a held answer goes out as its 304 when the request's
// If-None-Match names its ETag, else as it was made. Everything else (version 0, other routes,
// a HEAD that misses, other statuses, a flushed or longer answer) passes `next` unchanged; an
// answer made while a store call failed goes out but is not kept. Safe from many threads when
// `next` is.
platform::http::Middleware answersMiddleware(AnswersOptions options);

}  // namespace morgenfeld::server
