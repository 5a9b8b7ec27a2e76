/*
 * Builds the document layout around a child by handing WriteDocument three callables, for the
 * head, the header and the content of main.
 */
#include <string_view>

#include "web/layouts/frame.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;

namespace {

// Fields not named keep their defaults, so the languages stay in the service's order and the nav
// has no label.
constexpr HeaderStyle kHeader{.attributes = "", .brand = "morgenfeld"};

void writeHead(const std::string& title, std::string_view cdnOrigin, html::Writer& w) {
  WriteHeadStart(title, w);
  w.Raw(
      R"(<link rel="icon" type="image/png" href="/favicon.png"><link fetchpriority="high" href="/css/output.css" rel="stylesheet"><script fetchpriority="low" src="/js/htmx.min.js"></script><script src=")");
  w.Text(cdnOrigin);
  // The integrity hash fits one exact file: a new version in the address needs a new hash, or the
  // browser refuses the script.
  w.Raw(
      R"(/npm/htmx-ext-preload@2.1.2" integrity="sha384-PRIcY6hH1Y5784C76/Y8SqLyTanY9rnI3B8F3+hKZFNED55hsEqMJyqWhp95lgfk" crossorigin="anonymous"></script></head>)");
}

}  // namespace

html::Component Base(std::string title, std::string_view cdnOrigin) {
  return [title = std::move(title), cdnOrigin](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    return WriteDocument(
        rc.ctx, w, [&](html::Writer& hw) { writeHead(title, cdnOrigin, hw); },
        [&](html::Writer& hw) { WriteHeader(rc.ctx, kHeader, hw); },
        [&](html::Writer& mw) { return html::RenderChild(rc, mw); });
  };
}

}  // namespace morgenfeld::web::layouts
