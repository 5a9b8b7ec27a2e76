#include "internal/handlers/handlecontent/feeds.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/markdown/markdown.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::handlecontent {
namespace {

namespace http = platform::http;
namespace codec = platform::codec;
namespace mlog = platform::log;
using platform::context::Context;

constexpr std::string_view kCacheControl = "public, max-age=45";
// How long the titles and summaries of all pages may take on the render pool.
constexpr auto kDescribeDeadline = std::chrono::seconds(5);
// How long a client should wait before it asks again for a feed that could not be made.
constexpr std::string_view kRetryAfterSeconds = "5";

// One page in one language, as the sitemap and the feed show it.
struct Entry {
  std::string uid;
  std::string language;
  std::string address;  // absolute
  // The front matter's lastmod, else the content file's modification time.
  codec::Time modified;
  // The front matter's date, if any.
  std::optional<codec::Time> published;
  std::string title;
  std::string summary;
  // For the feed, until the title and summary are found: the page's folder and the beginning of
  // its Markdown.
  std::string folder;
  std::string markdown;
};

// What both documents are made of: the languages (sorted), the default one, and every page that
// could be read, in each language it could be read in.
struct Site {
  std::vector<std::string> languages;
  std::string defaultLanguage;
  std::vector<Entry> entries;
};

struct Source {
  std::shared_ptr<const filesystem::FS> store;
  page::Service pages;
  translate::Service translations;
  std::string origin;
  std::string name;
  std::shared_ptr<platform::task::Pool> pool;
};

std::string pageAddress(const Source& src, std::string_view lang, std::string_view uid) {
  return src.origin + "/" + std::string(lang) + "/" + http::EscapeSegment(uid);
}

// The catalogue reads the language from the context, where the language layer puts it for a
// request with a language prefix; the feeds have none, so they name each language themselves.
Context withLanguage(const Context& ctx, const std::string& lang) {
  return ctx.WithValue(translate::contextKey{"language"}, lang);
}

// Whether `err` says that a page is simply gone (its folder or content file not found, or no
// content file in it), as opposed to a page that could not be read.
bool gone(const platform::errors::Error& err) { return platform::errors::IsNotFound(err); }

// The published page folders at the store's root, in listing order, or the store's error.
platform::errors::Result<std::vector<std::string>> pageFolders(const Source& src) {
  auto [entries, err] = src.store->ReadDir("/");
  if (err) return err;
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string name = entry->Name();
    if (entry->IsDir() && !page::IsDraft(name)) out.push_back(std::move(name));
  }
  return out;
}

// Reads every page in every language, each as a task of its own; with `withText`, also keeps the
// beginning of each page's Markdown for describeSite. A page that is gone is left out; any other
// error of a page, like one of the listing, is returned: a document without that page would be
// wrong and look right.
platform::errors::Result<Site> readSite(const Source& src, const Context& ctx, bool withText) {
  auto [folders, err] = pageFolders(src);
  if (err) return err;
  Site site;
  site.languages = src.translations.SupportedLanguages();
  std::sort(site.languages.begin(), site.languages.end());
  site.defaultLanguage = src.translations.detectLanguage("");

  struct slot {
    Entry entry;
    platform::errors::Error err;
  };
  std::vector<slot> slots;
  for (const std::string& uid : folders) {
    for (const std::string& lang : site.languages) {
      slots.push_back({Entry{uid, lang, pageAddress(src, lang, uid), {}, {}, {}, {}, {}, {}}, {}});
    }
  }
  std::vector<std::function<void()>> reads;
  for (slot& s : slots) {
    reads.push_back([&src, &ctx, &s, withText] {
      auto [page, err] = src.pages.GetPageContent(withLanguage(ctx, s.entry.language), s.entry.uid);
      s.err = err;
      if (err) return;
      s.entry.modified = page.Updated;
      s.entry.published = page.Date;
      if (!withText) return;
      s.entry.title = std::move(page.Title);
      s.entry.summary = std::move(page.Description);
      s.entry.folder = std::move(page.Folder);
      page.Markdown.resize(std::min(page.Markdown.size(), markdown::kSummaryBytes));
      s.entry.markdown = std::move(page.Markdown);
    });
  }
  platform::task::All(std::move(reads));
  // The slots of one page sit side by side, one per language; a page that exists in some of its
  // languages is simply not written in the others.
  const size_t perPage = site.languages.size();
  for (size_t at = 0; at < slots.size(); at += perPage) {
    const auto first = slots.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = first + static_cast<std::ptrdiff_t>(perPage);
    const bool translated = std::any_of(first, last, [](const slot& s) { return !s.err; });
    for (auto s = first; s != last; ++s) {
      // An unpublished page is left out as a draft folder is: without a word.
      if (s->err == page::ErrUnpublished) continue;
      if (s->err) {
        if (translated && gone(s->err)) continue;
        mlog::Error("could not open path", {{"path", s->entry.uid}, {"err", s->err}});
        if (!gone(s->err)) return s->err;
        continue;
      }
      site.entries.push_back(std::move(s->entry));
    }
  }
  return site;
}

// Sets the title and summary of every entry from its Markdown's beginning (the folder name and
// the title stand in for what a page lacks), on the render pool; the pool's error when that
// cannot be done within kDescribeDeadline.
platform::errors::Error describeSite(const Source& src, Site& site) {
  struct text {
    std::string markdown;
    std::string folder;
  };
  std::vector<text> texts;
  texts.reserve(site.entries.size());
  for (Entry& e : site.entries) texts.push_back({std::move(e.markdown), std::move(e.folder)});
  auto [summaries, err] = src.pool->Call(
      [texts = std::move(texts)] {
        std::vector<markdown::Summary> out;
        out.reserve(texts.size());
        for (const text& t : texts) out.push_back(markdown::Describe(t.markdown, t.folder));
        return out;
      },
      kDescribeDeadline);
  if (err) return err;
  for (std::size_t i = 0; i < site.entries.size(); ++i) {
    Entry& e = site.entries[i];
    // The front matter's title and description come before what the Markdown says.
    if (e.title.empty()) {
      e.title = summaries[i].title.empty() ? e.uid : std::move(summaries[i].title);
    }
    if (e.summary.empty()) e.summary = std::move(summaries[i].description);
    if (e.summary.empty()) e.summary = e.title;
  }
  return {};
}

// RFC 3339 in UTC to the second; empty for a time that has no such form.
std::string timestamp(codec::Time t) {
  t.offsetSeconds = 0;
  t.nanos = 0;
  auto [text, err] = codec::FormatRFC3339(t);
  return err ? std::string() : text;
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not a valid one.
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;                   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;                  // surrogate
    if (c == 0xEF && b(1) == 0xBF && b(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// `text` as XML character data or attribute value: markup characters escaped, control characters
// XML 1.0 does not allow dropped, and bytes that are not UTF-8 replaced by U+FFFD.
std::string xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = utf8Length(text);
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&apos;";
    } else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The newest modification time of the entries of `lang` (all of them for an empty one), or
// false when there are none.
bool newest(const Site& site, std::string_view lang, codec::Time& out) {
  bool found = false;
  for (const Entry& e : site.entries) {
    if (!lang.empty() && e.language != lang) continue;
    if (!found || e.modified.After(out)) out = e.modified;
    found = true;
  }
  return found;
}

void writeUrl(std::string& out, const Site& site, const std::string& loc, const codec::Time* mod,
              const std::function<std::string(std::string_view lang)>& addressIn,
              const std::vector<std::string>& languages) {
  out += "  <url>\n    <loc>" + xml(loc) + "</loc>\n";
  std::string lastmod = mod != nullptr ? timestamp(*mod) : std::string();
  if (!lastmod.empty()) out += "    <lastmod>" + lastmod + "</lastmod>\n";
  auto alternate = [&](std::string_view code, std::string_view lang) {
    out += "    <xhtml:link rel=\"alternate\" hreflang=\"" + xml(code) + "\" href=\"" +
           xml(addressIn(lang)) + "\"/>\n";
  };
  for (const std::string& lang : languages) alternate(lang, lang);
  // As on the pages: the default language, else the first language the page exists in.
  if (std::find(languages.begin(), languages.end(), site.defaultLanguage) != languages.end()) {
    alternate("x-default", site.defaultLanguage);
  } else if (!languages.empty()) {
    alternate("x-default", languages.front());
  }
  out += "  </url>\n";
}

std::string sitemap(const Source& src, const Site& site) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
      "xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">\n";
  auto home = [&src](std::string_view lang) { return src.origin + "/" + std::string(lang) + "/"; };
  for (const std::string& lang : site.languages) {
    codec::Time mod;
    bool any = newest(site, lang, mod);
    writeUrl(out, site, home(lang), any ? &mod : nullptr, home, site.languages);
  }
  // A page's alternates are the languages it could be read in.
  std::map<std::string_view, std::vector<std::string>> readIn;
  for (const Entry& e : site.entries) readIn[e.uid].push_back(e.language);
  for (const Entry& e : site.entries) {
    const std::vector<std::string>& languages = readIn[e.uid];
    auto address = [&src, &e](std::string_view lang) { return pageAddress(src, lang, e.uid); };
    writeUrl(out, site, e.address, &e.modified, address, languages);
  }
  out += "</urlset>\n";
  return out;
}

std::string atom(const Source& src, Site site) {
  std::stable_sort(site.entries.begin(), site.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.After(b.modified)) return true;
    if (b.modified.After(a.modified)) return false;
    return a.address < b.address;
  });
  codec::Time updated = codec::Epoch();
  newest(site, "", updated);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <title>" + xml(src.name) + "</title>\n";
  out += "  <id>" + xml(src.origin) + "/</id>\n";
  out += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml(src.origin) +
         "/feed.xml\"/>\n";
  // The home page of the default language: the site's root only redirects.
  out += "  <link rel=\"alternate\" type=\"text/html\" href=\"" +
         xml(src.origin + "/" + site.defaultLanguage + "/") + "\"/>\n";
  out += "  <updated>" + timestamp(updated) + "</updated>\n";
  out += "  <author><name>" + xml(src.name) + "</name></author>\n";
  for (const Entry& e : site.entries) {
    std::string when = timestamp(e.modified);
    out += "  <entry xml:lang=\"" + xml(e.language) + "\">\n";
    out += "    <title>" + xml(e.title) + "</title>\n";
    out += "    <link rel=\"alternate\" type=\"text/html\" hreflang=\"" + xml(e.language) +
           "\" href=\"" + xml(e.address) + "\"/>\n";
    out += "    <id>" + xml(e.address) + "</id>\n";
    if (e.published) {
      if (std::string published = timestamp(*e.published); !published.empty()) {
        out += "    <published>" + published + "</published>\n";
      }
    }
    out += "    <updated>" + (when.empty() ? timestamp(codec::Epoch()) : when) + "</updated>\n";
    out += "    <summary>" + xml(e.summary) + "</summary>\n";
    out += "  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

// The handler of one document: `make` writes it from the site read with or without the pages'
// texts.
http::Handler document(std::shared_ptr<const Source> src, std::string contentType, bool withText,
                       std::string (*make)(const Source&, const Site&)) {
  return [src = std::move(src), contentType = std::move(contentType), withText, make](
             http::ResponseWriter& w, const http::Request& r) {
    auto [site, err] = readSite(*src, r.ctx, withText);
    if (err) {
      mlog::Error("could not read the pages", {{"err", err}});
      w.header().Set("Cache-Control", "no-store");
      http::Error(w, "500 internal server error: the pages cannot be read", 500);
      return;
    }
    if (withText) {
      if (auto describeErr = describeSite(*src, site)) {
        mlog::Error("could not describe the pages", {{"err", describeErr}});
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Retry-After", std::string(kRetryAfterSeconds));
        http::Error(w, "503 service unavailable: the feed cannot be made now", 503);
        return;
      }
    }
    w.header().Set("Content-Type", contentType);
    w.header().Set("Cache-Control", kCacheControl);
    // A write fails only once the client is gone, and the connection then ends by itself.
    (void)w.Write(make(*src, site));
  };
}

std::string atomOf(const Source& src, const Site& site) { return atom(src, site); }

}  // namespace

void RegisterFeeds(http::ServeMux& mux, std::shared_ptr<const filesystem::FS> store,
                   const Options& options) {
  std::string origin = options.siteOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  page::Service pages = page::New(store, "").ReadingFrontMatter(options.now);
  std::shared_ptr<platform::task::Pool> pool =
      options.renderPool != nullptr ? options.renderPool : NewRenderPool();
  auto src =
      std::make_shared<const Source>(Source{std::move(store), std::move(pages), translate::New(),
                                            origin, options.siteName, std::move(pool)});
  http::Middleware delivery = http::delivery::deliveryMiddleware();
  mux.Handle("GET /sitemap.xml",
             delivery(document(src, "application/xml; charset=utf-8", false, sitemap)));
  mux.Handle("GET /feed.xml",
             delivery(document(src, "application/atom+xml; charset=utf-8", true, atomOf)));
}

}  // namespace morgenfeld::handlecontent
