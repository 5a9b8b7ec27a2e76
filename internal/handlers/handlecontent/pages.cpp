#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/components/markdown/limits.h"
#include "internal/components/markdown/markdown.h"
#include "internal/components/translate/translate.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/handlers/handlecontent/links.h"
#include "internal/handlers/handlecontent/render.h"
#include "internal/platform/html/html.h"
#include "internal/platform/log/log.h"
#include "web/components/components.h"
#include "web/pages/pages.h"

namespace morgenfeld::handlecontent {

namespace components = web::components;
namespace errors = platform::errors;
namespace http = platform::http;
namespace layouts = web::layouts;
namespace mlog = platform::log;
namespace pages = web::pages;

namespace {

// The home page's description, as no Markdown describes it.
std::string SiteDescription(std::string_view lang, std::string_view siteName) {
  const std::string_view prefix = translate::Text(lang, "allPagesOf");
  std::string description;
  description.reserve(prefix.size() + siteName.size());
  description.append(prefix).append(siteName);
  return description;
}

// What a page needs of the image at the store path `path`: nothing when the store cannot tell,
// which leaves a plain element at an unversioned address.
images::Facts FactsOf(const images::Service& images, const platform::context::Context& ctx,
                      const std::string& path) {
  if (path.empty()) return {};
  auto [facts, err] = images.GetFacts(ctx, path);
  return err ? images::Facts{} : std::move(facts);
}

// The facts of a cover, from its image identifier.
images::Facts CoverFacts(const images::Service& images, const platform::context::Context& ctx,
                         const std::string& coverUID) {
  auto [path, err] = images::PathFromUID(coverUID);
  return err ? images::Facts{} : FactsOf(images, ctx, path);
}

// `address` for the version of the image in `facts` ("?v=..."): an address a cache may keep for
// good, since another version of the image gets another one.
std::string Versioned(std::string address, const images::Facts& facts) {
  if (!facts.version.empty()) address.append("?v=").append(facts.version);
  return address;
}

// The responsive element of the image of `facts` at `address`: its forms and its size (none when
// it cannot be read: a plain element).
std::string ImageMarkup(const images::Facts& facts, const std::string& address,
                        std::string_view alt, std::string_view sizes, components::Loading loading,
                        std::string_view classes = "") {
  const std::string src = Versioned(address, facts);
  components::ResponsiveImageOptions o;
  o.src = src;
  o.alt = alt;
  o.widths = images::kWidths;
  o.sizes = sizes;
  o.loading = loading;
  o.classes = classes;
  if (facts.sized) {
    o.width = facts.size.width;
    o.height = facts.size.height;
    o.resizable = facts.resizable;
  }
  return components::ResponsiveImageElement(o);
}

// The Open Graph image of the image of `facts` at `address` on `origin`: a JPEG form about
// images::kShareWidth wide (the original's own width when narrower), whatever the requester
// takes, so that every reader of the page can show it.
std::string ShareImage(const std::string& origin, const std::string& address,
                       const images::Facts& facts) {
  std::string out = Versioned(origin + address, facts);
  if (!facts.sized || !facts.resizable) return out;
  return components::WidthAddress(out, std::min(facts.size.width, images::kShareWidth)) + "&f=jpeg";
}

// The markup of the page's image `ref`, its address `prefix` + "/{lang}/images/{uid}": the
// responsive element (its size read from the store or the cache), or the alt text when its
// identifier cannot be made.
std::string PageImageMarkup(const images::Service& images, const platform::context::Context& ctx,
                            const std::string& prefix, const std::string& lang,
                            const ImageRef& ref) {
  auto [uid, err] = images::UIDFromPath(ref.storePath);
  if (err) return platform::html::Escape(ref.alt);
  return ImageMarkup(FactsOf(images, ctx, ref.storePath), prefix + ImageAddress(lang, uid), ref.alt,
                     components::kTextImageSizes, components::Loading::lazy);
}

// Ends `body`, a page cut at markdown::kMaxBytes, with the note that says so.
void AppendCutNote(std::string& body, std::string_view lang) {
  body.append("<p><em>").append(translate::Text(lang, "pageCut")).append("</em></p>\n");
}

std::string PageTitle(page::PageContent& content, markdown::Rendered& rendered) {
  if (!content.Title.empty()) return std::move(content.Title);
  return rendered.title.empty() ? content.UID : std::move(rendered.title);
}

std::string PageDescription(page::PageContent& content, markdown::Rendered& rendered,
                            std::string_view lang, std::string_view siteName) {
  if (!content.Description.empty()) return std::move(content.Description);
  return rendered.description.empty() ? SiteDescription(lang, siteName)
                                      : std::move(rendered.description);
}

// `t` as a calendar day in its own zone offset, the one its author wrote it in.
std::chrono::year_month_day Day(const platform::codec::Time& t) {
  const int64_t local = t.seconds + t.offsetSeconds;
  const int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
}

// The page's date as shown in `lang` ("1. März 2024", "1 March 2024") and as "2024-03-01".
void SetDate(pages::Article& article, const platform::codec::Time& t, std::string_view lang) {
  const std::chrono::year_month_day day = Day(t);
  const unsigned month = static_cast<unsigned>(day.month());
  article.date = std::to_string(static_cast<unsigned>(day.day()));
  article.date.append(translate::Text(lang, "dateAfterDay"));
  article.date.append(translate::Text(lang, "month" + std::to_string(month)));
  article.date.append(" ").append(std::to_string(static_cast<int>(day.year())));
  article.dateTime = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), month,
                                 static_cast<unsigned>(day.day()));
}

// How long a client should wait before it asks again for a page that could not be rendered.
constexpr std::string_view kRetryAfterSeconds = "5";

}  // namespace

void Handler::home(http::ResponseWriter& w, const http::Request& r) const {
  auto [headers, err] = pages_->GetPages(r.ctx);
  if (err) {
    mlog::Error("could not list pages", {{"err", err}});
    error(w, r, 500);
    return;
  }
  const std::string lang = LanguageOf(r.ctx);
  layouts::DocumentMeta meta;
  meta.title = options_.siteName;
  meta.description = SiteDescription(lang, options_.siteName);
  meta.canonical = options_.siteOrigin + PageAddress(lang, "");
  meta.alternates = TranslationsOf(r.ctx, options_.siteOrigin, "").alternates;
  meta.feed = options_.feed;
  meta.noindex = options_.noindex;

  std::vector<pages::Tile> tiles;
  tiles.reserve(headers.size());
  for (page::PageHeader& header : headers) {
    std::string image;
    if (!header.CoverImageUID.empty()) {
      const std::string address = ImageAddress(lang, header.CoverImageUID);
      const images::Facts facts = CoverFacts(*images_, r.ctx, header.CoverImageUID);
      if (meta.image.empty()) meta.image = ShareImage(options_.siteOrigin, address, facts);
      // The tile's link names the page: the picture adds nothing a screen reader should say.
      image = ImageMarkup(facts, options_.addressPrefix + address, "", components::kTileSizes,
                          tiles.empty() ? components::Loading::eager : components::Loading::lazy,
                          components::kCoverImageClasses);
    }
    tiles.push_back({options_.addressPrefix + PageAddress(lang, header.UID),
                     std::move(header.Title), std::move(image)});
  }
  layouts::RenderContent(r.ctx, w, r, pages::Index(meta.description, std::move(tiles)), meta,
                         site_);
}

void Handler::page(http::ResponseWriter& w, const http::Request& r) const {
  const std::string uid = r.PathValue("uid");
  auto [content, err] = pages_->GetPageContent(r.ctx, uid);
  if (err) {
    // A folder without a content file is no page, as one that does not exist.
    if (errors::IsNotFound(err)) {
      if (err != page::ErrUnpublished && redirectAlias(w, r, uid)) return;
      error(w, r, 404);
      return;
    }
    mlog::Error("could not load page", {{"uid", uid}, {"err", err}});
    error(w, r, 500);
    return;
  }
  const std::string lang = LanguageOf(r.ctx);
  markdown::RenderOptions renderOptions;
  renderOptions.toc = content.Toc;
  renderOptions.keepTitle = !content.Title.empty();
  renderOptions.footnotes = std::string(translate::Text(lang, "footnotes"));
  renderOptions.footnoteBack = std::string(translate::Text(lang, "footnoteBack"));
  renderOptions.tocLabel = std::string(translate::Text(lang, "contents"));
  auto [body, renderErr] =
      RenderOnPool(*options_.renderPool, options_.renderDeadline, std::move(content.Markdown),
                   content.Folder, lang, options_.addressPrefix, std::move(renderOptions));
  if (renderErr) {
    mlog::Error("could not render page", {{"uid", uid}, {"err", renderErr}});
    w.header().Set("Retry-After", std::string(kRetryAfterSeconds));
    error(w, r, 503);
    return;
  }
  markdown::Rendered& rendered = body.rendered;
  if (rendered.limits != 0) {
    mlog::Warn("page rendered within limits",
               {{"uid", uid}, {"limits", markdown::LimitNames(rendered.limits)}});
  }
  // The front matter names a page before its title line, and a page without either by its
  // folder, as the home page, the sitemap and the feed name it.
  std::string title = PageTitle(content, rendered);

  layouts::DocumentMeta meta;
  meta.title = title + " – " + options_.siteName;
  meta.description = PageDescription(content, rendered, lang, options_.siteName);
  meta.type = "article";
  meta.canonical = options_.siteOrigin + PageAddress(lang, content.UID);
  Translations translations =
      TranslationsOf(r.ctx, options_.siteOrigin, content.UID, content.Languages);
  meta.alternates = std::move(translations.alternates);
  meta.homeLanguages = std::move(translations.missing);
  meta.feed = options_.feed;
  meta.noindex = options_.noindex;

  pages::Article article;
  if (!content.CoverImageUID.empty()) {
    const std::string address = ImageAddress(lang, content.CoverImageUID);
    const images::Facts facts = CoverFacts(*images_, r.ctx, content.CoverImageUID);
    meta.image = ShareImage(options_.siteOrigin, address, facts);
    article.cover =
        ImageMarkup(facts, options_.addressPrefix + address, title, components::kCoverSizes,
                    components::Loading::eager, components::kCoverImageClasses);
  }
  article.title = std::move(title);
  if (content.Date) SetDate(article, *content.Date, lang);
  const std::vector<ImageRef>& images = body.images;
  article.body = FillImages(rendered.html, [&](std::size_t i) {
    return i < images.size()
               ? PageImageMarkup(*images_, r.ctx, options_.addressPrefix, lang, images[i])
               : std::string();
  });
  if ((rendered.limits & markdown::kLimitSize) != 0) AppendCutNote(article.body, lang);
  layouts::RenderContent(r.ctx, w, r, pages::ArticlePage(std::move(article)), meta, site_);
}

bool Handler::redirectAlias(http::ResponseWriter& w, const http::Request& r,
                            const std::string& uid) const {
  const std::string lang = LanguageOf(r.ctx);
  // Authors write aliases as they read them, unescaped, as the path value arrives.
  auto [target, err] = pages_->FindAlias(r.ctx, "/" + lang + "/" + uid);
  if (err) {
    if (!errors::IsNotFound(err)) mlog::Error("could not look up aliases", {{"err", err}});
    return false;
  }
  // The address is made of the folder name, never of what the request asked for.
  // A site-relative address: a site mounted under a prefix (the preview) adds it to every
  // redirect it sends.
  http::Redirect(w, r, PageAddress(lang, target), 301);
  return true;
}

void Handler::error(http::ResponseWriter& w, const http::Request& r, int status) const {
  const std::string lang = LanguageOf(r.ctx);
  pages::ErrorText text = pages::ErrorTexts(status, lang);
  layouts::DocumentMeta meta;
  meta.title = text.heading + " – " + options_.siteName;
  meta.noindex = true;
  // A failure is no state of the page to keep: once the store is back, the next request must
  // see it. A missing page may be remembered as briefly as the page would be.
  if (status >= 500) w.header().Set("Cache-Control", "no-store");
  layouts::RenderContent(
      r.ctx, w, r,
      pages::ErrorPage(std::move(text), options_.addressPrefix + PageAddress(lang, "")), meta,
      site_, status);
}

}  // namespace morgenfeld::handlecontent
