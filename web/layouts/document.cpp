#include <string>
#include <string_view>

#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"
#include "web/layouts/frame.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;
namespace mlog = platform::log;

namespace {

// htmx swaps no answer of status 4xx or 5xx by its defaults; the site's error answers are pages
// in its layout, so they are swapped like any other.
constexpr std::string_view kHtmxConfig =
    R"({"responseHandling":[{"code":"204","swap":false},{"code":"[23]..","swap":true},{"code":"[45]..","swap":true,"error":true}]})";

// The body takes htmx's settings in data- attributes, the valid form of htmx's own; the colours,
// themes and print form of every content-mode rule hang on the class "site".
constexpr DocumentStyle kDocument{
    .body =
        R"(<body class="site" data-hx-boost="true" data-hx-target="main" data-hx-ext="preload">)",
    .main = R"(<main id="main">)"};

// A solid bar rather than text over the photos, so that its contrast holds over any cover.
constexpr std::string_view kHeaderClasses =
    "sticky top-0 z-50 flex items-baseline justify-between gap-4 px-5 sm:px-8 py-3 "
    "bg-paper border-b border-rule print:static print:border-0";
constexpr std::string_view kBrandClasses = "text-xl font-semibold tracking-tight text-ink";
constexpr std::string_view kNavClasses = "flex gap-4 print:hidden";
constexpr std::string_view kLanguageClasses =
    "text-sm font-medium uppercase tracking-widest text-ink hover:underline underline-offset-4";

void writeMeta(std::string_view attribute, std::string_view name, std::string_view content,
               html::Writer& w) {
  if (content.empty()) return;
  w.Raw("<meta ");
  w.Raw(attribute);
  w.Raw(R"(=")");
  w.Raw(name);
  w.Raw(R"(" content=")");
  w.Text(content);
  w.Raw(R"(">)");
}

void writeLink(std::string_view rel, std::string_view href, html::Writer& w) {
  w.Raw(R"(<link rel=")");
  w.Raw(rel);
  w.Raw(R"(" href=")");
  w.URL(href);
  w.Raw(R"(">)");
}

// The language script, which also fetches htmx and its preload extension, named in
// data-enhance, once the visitor first reaches for the page: a visit that only reads a page
// never pays for them, and links work as plain links until they are in.
void writeScripts(const Assets& assets, html::Writer& w) {
  w.Raw(R"(<script defer src=")");
  w.URL(assets.language);
  w.Raw(R"(" data-enhance=")");
  w.URL(assets.htmx);
  w.Raw(" ");
  w.URL(assets.preload);
  w.Raw(R"("></script>)");
}

// What a page says about itself after the title: the part of the head that changes from page to
// page, which a fragment carries in a template for the language script to apply.
void writePageMeta(const DocumentMeta& meta, const Site& site, html::Writer& w) {
  writeMeta("name", "description", meta.description, w);
  if (meta.noindex) w.Raw(R"(<meta name="robots" content="noindex">)");
  if (!meta.canonical.empty()) writeLink("canonical", meta.canonical, w);
  for (const auto& [code, href] : meta.alternates) {
    w.Raw(R"(<link rel="alternate" hreflang=")");
    w.Text(code);
    w.Raw(R"(" href=")");
    w.URL(href);
    w.Raw(R"(">)");
  }
  writeMeta("property", "og:type", meta.type, w);
  writeMeta("property", "og:site_name", site.name, w);
  writeMeta("property", "og:title", meta.title, w);
  writeMeta("property", "og:description", meta.description, w);
  writeMeta("property", "og:url", meta.canonical, w);
  writeMeta("property", "og:image", meta.image, w);
}

void writeHead(const DocumentMeta& meta, const Site& site, html::Writer& w) {
  WriteHeadStart(meta.title, w);
  writePageMeta(meta, site, w);
  w.Raw(R"(<meta name="color-scheme" content="light dark">)");
  if (!meta.feed.empty()) {
    w.Raw(R"(<link rel="alternate" type="application/atom+xml" title=")");
    w.Text(site.name);
    w.Raw(R"(" href=")");
    w.URL(meta.feed);
    w.Raw(R"(">)");
  }
  writeMeta("name", "htmx-config", kHtmxConfig, w);
  w.Raw(R"(<link rel="icon" type="image/png" href=")");
  w.URL(site.assets.favicon);
  w.Raw(R"(">)");
  if (!site.assets.font.empty()) {
    w.Raw(R"(<link rel="preload" href=")");
    w.URL(site.assets.font);
    w.Raw(R"(" as="font" type="font/woff2" crossorigin>)");
  }
  writeLink("stylesheet", site.assets.stylesheet, w);
  writeScripts(site.assets, w);
  w.Raw("</head>");
}

// The header; `oob` marks it for htmx's out-of-band swap.
void writeHeader(const platform::context::Context& ctx, const DocumentMeta& meta, const Site& site,
                 bool oob, html::Writer& w) {
  const HeaderStyle style{
      .attributes = oob ? R"( id="site-header" data-hx-swap-oob="true")" : R"( id="site-header")",
      .brand = site.name,
      .homeSlash = true,
      .sortLanguages = true,
      .langAttribute = true,
      .homeLanguages = meta.homeLanguages,
      .addressPrefix = site.addressPrefix,
      .classes = kHeaderClasses,
      .brandClasses = kBrandClasses,
      .navClasses = kNavClasses,
      .linkClasses = kLanguageClasses,
      .navLabel = translate::Text(translate::Language(ctx), "languages")};
  WriteHeader(ctx, style, w);
}

// The content in its language element; a fragment's begins with the template of its head.
platform::errors::Error writeContent(const html::RenderContext& rc, const DocumentMeta* meta,
                                     const Site& site, html::Writer& w) {
  w.Raw(R"(<div data-lang=")");
  w.Text(translate::Language(rc.ctx));
  w.Raw(R"(">)");
  if (meta != nullptr) {
    w.Raw(R"(<template data-head><title>)");
    w.Text(meta->title);
    w.Raw("</title>");
    writePageMeta(*meta, site, w);
    w.Raw("</template>");
  }
  if (auto err = html::RenderChild(rc, w)) return err;
  return w.Raw("</div>");
}

}  // namespace

html::Component Document(const DocumentMeta& meta, const Site& site) {
  return [&meta, &site](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    return WriteDocument(
        rc.ctx, w, [&](html::Writer& hw) { writeHead(meta, site, hw); },
        [&](html::Writer& hw) { writeHeader(rc.ctx, meta, site, false, hw); },
        [&](html::Writer& mw) { return writeContent(rc, nullptr, site, mw); }, kDocument);
  };
}

html::Component Fragment(const DocumentMeta& meta, const Site& site) {
  return [&meta, &site](const html::RenderContext& rc, html::Writer& w) {
    if (auto err = rc.ctx.Err()) return err;
    writeHeader(rc.ctx, meta, site, true, w);
    if (auto err = writeContent(rc, &meta, site, w)) return err;
    return w.Err();
  };
}

bool WantsFragment(const platform::http::Request& r) {
  return r.header.Get("HX-Request") == "true" &&
         r.header.Get("HX-History-Restore-Request") != "true";
}

void RenderContent(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
                   const platform::http::Request& r, const html::Component& component,
                   const DocumentMeta& meta, const Site& site, int status) {
  const bool fragment = WantsFragment(r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  platform::http::AddVary(w.header(), "HX-History-Restore-Request");
  if (status != 200) w.WriteHeader(status);
  html::RenderContext rc{ctx};
  const html::Component layout = fragment ? Fragment(meta, site) : Document(meta, site);
  if (auto err = html::Render(layout, rc.WithChild(component), w)) {
    mlog::Error("error while rendering component", {{"err", err}, {"ctx", ctx.String()}});
  }
}

}  // namespace morgenfeld::web::layouts
