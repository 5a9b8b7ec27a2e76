#include <string_view>
#include <vector>

#include "internal/components/translate/translate.h"
#include "internal/templer/templer.h"
#include "web/layouts/layouts.h"
#include "web/layouts/segments.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;

namespace {

// The site path as a link address.
std::string rooted(std::string path) {
  path.insert(path.begin(), '/');
  return path;
}

void writeHead(const std::string& title, std::string_view cdnOrigin, html::Writer& w) {
  w.Raw(
      R"(<head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>)");
  w.Text(title);
  w.Raw(
      R"(</title><link rel="icon" type="image/png" href="/favicon.png"><link fetchpriority="high" href="/css/output.css" rel="stylesheet"><script fetchpriority="low" src="/js/htmx.min.js"></script><script src=")");
  w.Text(cdnOrigin);
  w.Raw(
      R"(/npm/htmx-ext-preload@2.1.2" integrity="sha384-PRIcY6hH1Y5784C76/Y8SqLyTanY9rnI3B8F3+hKZFNED55hsEqMJyqWhp95lgfk" crossorigin="anonymous"></script></head>)");
}

void writeHeader(const platform::context::Context& ctx, html::Writer& w) {
  w.Raw(
      R"(<header class="fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start"><a class="text-white text-2xl" href=")");
  w.URL(rooted(translate::Path(ctx, {""})));
  w.Raw(R"(">morgenfeld</a><nav class="flex gap-2 p-2">)");
  std::vector<std::string> segments = SplitSegments(templer::Path(ctx));
  for (const std::string& code : translate::SupportedLanguages(ctx)) {
    w.Raw(R"(<a href=")");
    w.URL(rooted(translate::PathForLang(ctx, code, segments)));
    w.Raw(R"(" hreflang=")");
    w.Text(code);
    w.Raw(R"(" data-no-translate class="text-white hover:underline uppercase">)");
    w.Text(code);
    w.Raw("</a>");
  }
  w.Raw("</nav></header>");
}

}  // namespace

html::Component Base(std::string title, std::string_view cdnOrigin) {
  return [title = std::move(title), cdnOrigin](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    w.Raw(R"(<!doctype html><html lang=")");
    w.Text(translate::Language(rc.ctx));
    w.Raw(R"(">)");
    writeHead(title, cdnOrigin, w);
    w.Raw(R"(<body class="bg-black dark" hx-boost="true" hx-target="main" hx-ext="preload">)");
    writeHeader(rc.ctx, w);
    w.Raw(R"(<main class="text-white">)");
    if (auto err = html::RenderChild(rc, w)) return err;
    w.Raw("</main></body></html>");
    return w.Err();
  };
}

}  // namespace morgenfeld::web::layouts
