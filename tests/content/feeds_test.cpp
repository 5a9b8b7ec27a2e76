// The sitemap and the Atom feed over a small store: which pages and languages they list, the
// times and texts they carry, that drafts never appear, that what they write is well-formed XML
// whatever the titles and the site name hold, and how a failing store is answered; a page in one
// language only is listed in that one.
#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/filesystem/model.h"
#include "internal/handlers/handlecontent/feeds.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/pool.h"
#include "tests/support/busy_pool.h"
#include "tests/support/recording_writer.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace fs = morgenfeld::filesystem;
namespace codec = morgenfeld::platform::codec;
namespace errors = morgenfeld::platform::errors;
namespace task = morgenfeld::platform::task;
using morgenfeld::handlecontent::Options;
using morgenfeld::handlecontent::RegisterFeeds;
using morgenfeld::testing::RecordingWriter;
using ::testing::HasSubstr;
using ::testing::Not;

codec::Time At(const char* rfc3339) {
  auto [t, err] = codec::ParseRFC3339(rfc3339);
  EXPECT_FALSE(err) << rfc3339;
  return t;
}

// A store of folders and files with modification times; ReadDir of the root can be made to fail.
class Store final : public fs::FS {
 public:
  void Dir(const std::string& name) {
    dirs_["/"].push_back(std::make_shared<fs::File>(name, 0, fs::ModeDir | 0775, codec::Epoch(),
                                                    true, "", "/" + name + "/"));
    dirs_[name];
  }
  void File(const std::string& dir, const std::string& name, const std::string& content,
            const char* modified = "2024-01-01T00:00:00Z",
            const std::string& type = "text/markdown") {
    std::string path = (dir == "/" ? "" : "/" + dir) + "/" + name;
    dirs_[dir].push_back(std::make_shared<fs::File>(name, static_cast<int64_t>(content.size()),
                                                    0664, At(modified), false, type, path));
    files_[path] = content;
  }
  void FailRoot() { failRoot_ = true; }
  // Makes Read of `path`, or ReadDir of the folder `path`, fail with `err`.
  void FailRead(const std::string& path, fs::Error err) { readErrors_[path] = std::move(err); }
  void FailDir(const std::string& path, fs::Error err) { dirErrors_[path] = std::move(err); }

  fs::Result<std::string> Read(const std::string& path) const override {
    if (auto e = readErrors_.find(path); e != readErrors_.end()) return e->second;
    auto it = files_.find(path);
    if (it == files_.end()) return status("GET", path, 404);
    return it->second;
  }
  fs::Result<std::vector<fs::InfoPtr>> ReadDir(const std::string& path) const override {
    if (path == "/" && failRoot_) return status("PROPFIND", "/", 503);
    if (auto e = dirErrors_.find(path); e != dirErrors_.end()) return e->second;
    auto it = dirs_.find(path);
    if (it == dirs_.end()) return status("PROPFIND", "/" + path + "/", 404);
    return it->second;
  }
  std::pair<fs::InfoPtr, fs::Error> Stat(const std::string& path) const override {
    return {nullptr, status("PROPFIND", path, 404)};
  }

  static fs::Error status(const std::string& op, const std::string& path, int code) {
    return morgenfeld::platform::errors::Make<fs::StoreError>(
        op, path, morgenfeld::platform::errors::Make<fs::StatusCodeError>(code));
  }

 private:
  std::map<std::string, std::vector<fs::InfoPtr>> dirs_;
  std::map<std::string, std::string> files_;
  std::map<std::string, fs::Error> readErrors_;
  std::map<std::string, fs::Error> dirErrors_;
  bool failRoot_ = false;
};

// Two pages, one of them in both languages; a draft, a hidden folder, a file at the root and a
// folder without content file, none of which may appear.
std::shared_ptr<Store> SampleStore() {
  auto s = std::make_shared<Store>();
  s->Dir("kueste");
  s->File("kueste", "cover.png", "png", "2024-05-01T00:00:00Z", "image/png");
  s->File("kueste", "index.md", "# Küste\n\nDas Meer & der Strand.\n\nMehr.\n",
          "2024-03-01T10:00:00Z");
  s->File("kueste", "index.en.md", "# Coast\n\nThe sea > 2 < 3 & the beach.\n",
          "2024-04-02T08:30:00.5+02:00");
  s->Dir("wald");
  s->File("wald", "index.md", "Ohne Titelzeile, nur Text.\n", "2024-02-01T00:00:00Z");
  s->Dir("_drafts");
  s->File("_drafts", "index.md", "# Entwurf\n\nGeheim.\n", "2025-01-01T00:00:00Z");
  s->Dir(".versteckt");
  s->File(".versteckt", "index.md", "# Versteckt\n", "2025-01-01T00:00:00Z");
  s->Dir("leer");
  s->File("/", ".notes", "ideas", "2025-01-01T00:00:00Z", "text/plain");
  return s;
}

Options SiteOptions(std::string name = "morgenfeld") {
  Options s;
  s.siteName = std::move(name);
  s.siteOrigin = "https://example.org";
  return s;
}

std::shared_ptr<task::Pool> SharedPool() {
  static const auto pool = std::make_shared<task::Pool>(task::Pool::Options{2, 8});
  return pool;
}

RecordingWriter Get(std::shared_ptr<const fs::FS> store, const std::string& path,
                    const Options& options = SiteOptions(),
                    std::vector<std::pair<std::string, std::string>> fields = {},
                    std::shared_ptr<task::Pool> pool = SharedPool()) {
  http::ServeMux mux;
  Options withPool = options;
  withPool.renderPool = std::move(pool);
  RegisterFeeds(mux, std::move(store), withPool);
  http::Request r;
  r.method = "GET";
  r.proto = "HTTP/1.1";
  r.target = path;
  r.url->path = path;
  for (const auto& [k, v] : fields) r.header.Add(k, v);
  RecordingWriter w;
  mux.ServeHTTP(w, r);
  return w;
}

// Empty when `doc` is well-formed XML, else expat's complaint.
std::string XmlError(const std::string& doc) {
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  std::string err;
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR) {
    err = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
          std::to_string(XML_GetCurrentLineNumber(p));
  }
  XML_ParserFree(p);
  return err;
}

TEST(Sitemap, ListsHomeAndPagesInBothLanguagesWithAlternatesAndTimes) {
  RecordingWriter w = Get(SampleStore(), "/sitemap.xml");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "public, max-age=45");
  auto url = [](const std::string& loc, const std::string& mod, const std::string& de,
                const std::string& en) {
    return "  <url>\n    <loc>" + loc + "</loc>\n    <lastmod>" + mod +
           "</lastmod>\n"
           "    <xhtml:link rel=\"alternate\" hreflang=\"de\" href=\"" +
           de +
           "\"/>\n"
           "    <xhtml:link rel=\"alternate\" hreflang=\"en\" href=\"" +
           en +
           "\"/>\n"
           "    <xhtml:link rel=\"alternate\" hreflang=\"x-default\" href=\"" +
           de + "\"/>\n  </url>\n";
  };
  const std::string o = "https://example.org";
  // The English home page's newest file is the coast's English one (06:30 UTC); the German home
  // page's the coast's German one. "wald" has no English file: both languages read index.md.
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
      "xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">\n" +
      url(o + "/de/", "2024-03-01T10:00:00Z", o + "/de/", o + "/en/") +
      url(o + "/en/", "2024-04-02T06:30:00Z", o + "/de/", o + "/en/") +
      url(o + "/de/kueste", "2024-03-01T10:00:00Z", o + "/de/kueste", o + "/en/kueste") +
      url(o + "/en/kueste", "2024-04-02T06:30:00Z", o + "/de/kueste", o + "/en/kueste") +
      url(o + "/de/wald", "2024-02-01T00:00:00Z", o + "/de/wald", o + "/en/wald") +
      url(o + "/en/wald", "2024-02-01T00:00:00Z", o + "/de/wald", o + "/en/wald") + "</urlset>\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_EQ(XmlError(w.body()), "");
}

TEST(Feed, ListsEveryPageAndLanguageNewestFirst) {
  RecordingWriter w = Get(SampleStore(), "/feed.xml");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/atom+xml; charset=utf-8");
  auto entry = [](const std::string& lang, const std::string& title, const std::string& href,
                  const std::string& updated, const std::string& summary) {
    return "  <entry xml:lang=\"" + lang + "\">\n    <title>" + title +
           "</title>\n    <link rel=\"alternate\" type=\"text/html\" hreflang=\"" + lang +
           "\" href=\"" + href + "\"/>\n    <id>" + href + "</id>\n    <updated>" + updated +
           "</updated>\n    <summary>" + summary + "</summary>\n  </entry>\n";
  };
  const std::string o = "https://example.org";
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
      "  <title>morgenfeld</title>\n  <id>https://example.org/</id>\n"
      "  <link rel=\"self\" type=\"application/atom+xml\" href=\"https://example.org/feed.xml\"/>\n"
      "  <link rel=\"alternate\" type=\"text/html\" href=\"https://example.org/de/\"/>\n"
      "  <updated>2024-04-02T06:30:00Z</updated>\n"
      "  <author><name>morgenfeld</name></author>\n" +
      entry("en", "Coast", o + "/en/kueste", "2024-04-02T06:30:00Z",
            "The sea &gt; 2 &lt; 3 &amp; the beach.") +
      entry("de", "Küste", o + "/de/kueste", "2024-03-01T10:00:00Z", "Das Meer &amp; der Strand.") +
      // Without a title line the folder name stands in; equal times go by address.
      entry("de", "wald", o + "/de/wald", "2024-02-01T00:00:00Z", "Ohne Titelzeile, nur Text.") +
      entry("en", "wald", o + "/en/wald", "2024-02-01T00:00:00Z", "Ohne Titelzeile, nur Text.") +
      "</feed>\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_EQ(XmlError(w.body()), "");
}

TEST(Feeds, NeverNameDraftsHiddenFoldersOrFoldersWithoutContent) {
  for (const char* path : {"/sitemap.xml", "/feed.xml"}) {
    RecordingWriter w = Get(SampleStore(), path);
    ASSERT_EQ(w.status(), 200) << path;
    for (const char* hidden :
         {"_drafts", "Entwurf", "Geheim", "versteckt", "Versteckt", "leer", "notes"}) {
      EXPECT_THAT(w.body(), Not(HasSubstr(hidden))) << path;
    }
  }
}

// Whatever a title, a first paragraph or the site name holds, the documents stay well-formed and
// say it as text: markup characters escaped, characters XML cannot carry dropped or replaced.
TEST(Feeds, EscapeTitlesSummariesAndTheSiteName) {
  auto s = std::make_shared<Store>();
  s->Dir("a&b");
  s->File("a&b", "index.md",
          "# <script>alert(\"x\")</script> & 'co' \x01\n\nA ]]> B \x7f <b>fett</b> \xff\xfe\n");
  Options options = SiteOptions("Ann & <Bob>'s \"site\"\x02\xc3");
  for (const char* path : {"/sitemap.xml", "/feed.xml"}) {
    RecordingWriter w = Get(s, path, options);
    ASSERT_EQ(w.status(), 200) << path;
    EXPECT_EQ(XmlError(w.body()), "") << path << "\n" << w.body();
    EXPECT_THAT(w.body(), Not(HasSubstr("<script"))) << path;
    EXPECT_THAT(w.body(), HasSubstr("https://example.org/de/a%26b")) << path;
  }
  std::string feed = Get(s, "/feed.xml", options).body();
  EXPECT_THAT(feed, HasSubstr("<title>Ann &amp; &lt;Bob&gt;&apos;s &quot;site&quot;\xEF\xBF\xBD"
                              "</title>"));
  EXPECT_THAT(feed, HasSubstr("&amp; &apos;co&apos;"));
}

TEST(Feeds, StoreFailureIsA500ThatNoCacheKeeps) {
  auto s = SampleStore();
  s->FailRoot();
  for (const char* path : {"/sitemap.xml", "/feed.xml"}) {
    RecordingWriter w = Get(s, path);
    EXPECT_EQ(w.status(), 500) << path;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << path;
    EXPECT_THAT(w.body(), Not(HasSubstr("503"))) << "the store's error stays in the log";
  }
}

// A page that could not be read would be missing from a document that looks whole, so neither
// document is given then; a page that is simply gone is left out.
TEST(Feeds, APageThatCannotBeReadFailsBothDocuments) {
  const struct {
    const char* name;
    std::function<void(Store&)> fault;
    int status;
  } cases[] = {
      {"content file unreadable",
       [](Store& s) { s.FailRead("/kueste/index.en.md", Store::status("GET", "x", 500)); }, 500},
      {"content file unreachable",
       [](Store& s) { s.FailRead("/kueste/index.md", errors::New("connection refused")); }, 500},
      {"folder listing failing",
       [](Store& s) { s.FailDir("wald", Store::status("PROPFIND", "x", 503)); }, 500},
      {"folder gone", [](Store& s) { s.FailDir("wald", Store::status("PROPFIND", "x", 404)); },
       200},
      {"content file gone",
       [](Store& s) { s.FailRead("/wald/index.md", Store::status("GET", "x", 404)); }, 200},
  };
  for (const auto& c : cases) {
    auto s = SampleStore();
    c.fault(*s);
    for (const char* path : {"/sitemap.xml", "/feed.xml"}) {
      RecordingWriter w = Get(s, path);
      EXPECT_EQ(w.status(), c.status) << c.name << " " << path;
      if (c.status == 200) {
        EXPECT_THAT(w.body(), HasSubstr("/de/kueste")) << c.name << " " << path;
        EXPECT_THAT(w.body(), Not(HasSubstr("/de/wald"))) << c.name << " " << path;
        continue;
      }
      EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << c.name << " " << path;
      EXPECT_FALSE(w.headers().Has("Etag")) << c.name << " " << path;
      EXPECT_THAT(w.body(), Not(HasSubstr("<"))) << c.name << " " << path;
    }
  }
}

// The feed's summaries are found off the I/O loops: when the pool cannot take them in time, the
// feed asks to be fetched again later, and the sitemap, which needs no text, is not held up.
TEST(Feeds, AFeedThatCannotBeDescribedInTimeAsksToBeFetchedAgain) {
  auto pool = std::make_shared<task::Pool>(task::Pool::Options{1, 1});
  morgenfeld::testing::BusyPool busy(*pool, 1, 1);
  RecordingWriter feed = Get(SampleStore(), "/feed.xml", SiteOptions(), {}, pool);
  EXPECT_EQ(feed.status(), 503);
  EXPECT_EQ(feed.headers().Get("Retry-After"), "5");
  EXPECT_EQ(feed.headers().Get("Cache-Control"), "no-store");
  EXPECT_FALSE(feed.headers().Has("Etag"));
  EXPECT_EQ(Get(SampleStore(), "/sitemap.xml", SiteOptions(), {}, pool).status(), 200);
  busy.Release();
  EXPECT_EQ(Get(SampleStore(), "/feed.xml", SiteOptions(), {}, pool).status(), 200);
}

// An empty site still gives valid documents: the home pages, and a feed without entries.
TEST(Feeds, EmptyStoreGivesValidDocuments) {
  auto s = std::make_shared<Store>();
  s->Dir("leer");
  RecordingWriter map = Get(s, "/sitemap.xml");
  EXPECT_EQ(map.status(), 200);
  EXPECT_EQ(XmlError(map.body()), "");
  EXPECT_THAT(map.body(), HasSubstr("<loc>https://example.org/de/</loc>\n    <xhtml:link"));
  RecordingWriter feed = Get(s, "/feed.xml");
  EXPECT_EQ(feed.status(), 200);
  EXPECT_EQ(XmlError(feed.body()), "");
  EXPECT_THAT(feed.body(), HasSubstr("<updated>1970-01-01T00:00:00Z</updated>"));
  EXPECT_THAT(feed.body(), Not(HasSubstr("<entry")));
}

// The documents pass the delivery layer: an entity tag, 304 for a client that holds it, and
// compression for a client that accepts it.
TEST(Feeds, CarryATagAndCompress) {
  auto store = SampleStore();
  RecordingWriter first = Get(store, "/feed.xml");
  std::string tag = first.headers().Get("Etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Get(store, "/feed.xml", SiteOptions(), {{"If-None-Match", tag}}).status(), 304);
  RecordingWriter gz = Get(store, "/sitemap.xml", SiteOptions(), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.headers().Get("Content-Encoding"), "gzip");
  auto [plain, err] = morgenfeld::platform::encoding::Decompress(
      morgenfeld::platform::encoding::Coding::kGzip, gz.body());
  ASSERT_FALSE(err);
  EXPECT_EQ(plain, Get(store, "/sitemap.xml").body());
}

// Pages whose front matter names their title, description and dates, and pages it keeps
// unpublished until (or from) a time the clock passes.
std::shared_ptr<Store> DatedStore() {
  auto s = std::make_shared<Store>();
  s->Dir("kueste");
  s->File("kueste", "index.md",
          "---\ntitle: Die Küste\ndescription: Wasser und Wind.\ndate: 2024-03-01\n"
          "lastmod: 2024-03-05T12:00:00Z\n---\n# Überschrift\n\nText.\n",
          "2024-06-01T00:00:00Z");
  s->Dir("entwurf");
  s->File("entwurf", "index.md", "---\ndraft: true\n---\n# Entwurf\n", "2024-06-01T00:00:00Z");
  s->Dir("bald");
  s->File("bald", "index.md", "---\npublishDate: 2024-07-01T00:00:00Z\n---\n# Bald\n",
          "2024-06-01T00:00:00Z");
  s->Dir("alt");
  s->File("alt", "index.md", "---\nexpiryDate: 2024-06-15\n---\n# Alt\n", "2024-06-01T00:00:00Z");
  return s;
}

TEST(Feeds, TakeTitlesDatesAndPublishingFromTheFrontMatter) {
  codec::Time now = At("2024-06-10T00:00:00Z");
  Options options = SiteOptions();
  options.now = [&now] { return now; };
  auto store = DatedStore();

  const std::string feed = Get(store, "/feed.xml", options).body();
  EXPECT_EQ(XmlError(feed), "");
  EXPECT_THAT(feed, HasSubstr("<title>Die Küste</title>"));
  EXPECT_THAT(feed, HasSubstr("<summary>Wasser und Wind.</summary>"));
  EXPECT_THAT(feed, HasSubstr("<published>2024-03-01T00:00:00Z</published>"));
  EXPECT_THAT(feed, HasSubstr("<updated>2024-03-05T12:00:00Z</updated>"));
  EXPECT_THAT(feed, HasSubstr("/de/alt<"));
  const std::string sitemap = Get(store, "/sitemap.xml", options).body();
  EXPECT_THAT(sitemap, HasSubstr("<lastmod>2024-03-05T12:00:00Z</lastmod>"));
  for (const std::string& doc : {feed, sitemap}) {
    EXPECT_THAT(doc, Not(HasSubstr("entwurf")));
    EXPECT_THAT(doc, Not(HasSubstr("/de/bald")));
  }

  // Once the clock passes the publish and expiry times, the documents follow without a change
  // to the store.
  now = At("2024-07-01T00:00:00Z");
  for (const char* path : {"/feed.xml", "/sitemap.xml"}) {
    const std::string doc = Get(store, path, options).body();
    EXPECT_THAT(doc, HasSubstr("/de/bald<")) << path;
    EXPECT_THAT(doc, Not(HasSubstr("/de/alt<"))) << path;
    EXPECT_THAT(doc, Not(HasSubstr("entwurf"))) << path;
  }
}

}  // namespace

namespace {

namespace mlog = morgenfeld::platform::log;

// The Error lines written while `f` runs.
std::vector<std::string> ErrorLinesOf(const std::function<void()>& f) {
  std::vector<std::string> lines;
  mlog::SetSink([&lines](std::string_view line) {
    if (line.find(" ERROR ") != std::string_view::npos) lines.emplace_back(line);
  });
  f();
  mlog::SetSink({});
  return lines;
}

// A page written in one language is listed in that language alone, its alternates and x-default
// naming only it; that it is missing in the other is no fault to log, while a folder without any
// content file still is.
TEST(Feeds, ListAPageWrittenInOneLanguageInThatLanguageOnly) {
  auto s = std::make_shared<Store>();
  s->Dir("nurenglisch");
  s->File("nurenglisch", "index.en.md", "# English\n\nOnly.\n", "2024-03-01T00:00:00Z");
  s->Dir("nurdeutsch");
  s->File("nurdeutsch", "index.de.md", "# Deutsch\n\nNur.\n", "2024-02-01T00:00:00Z");
  const std::string o = "https://example.org";
  auto url = [&o](const std::string& lang, const std::string& uid, const std::string& mod) {
    const std::string loc = o + "/" + lang + "/" + uid;
    return "  <url>\n    <loc>" + loc + "</loc>\n    <lastmod>" + mod +
           "</lastmod>\n    <xhtml:link rel=\"alternate\" hreflang=\"" + lang + "\" href=\"" + loc +
           "\"/>\n    <xhtml:link rel=\"alternate\" hreflang=\"x-default\" href=\"" + loc +
           "\"/>\n  </url>\n";
  };
  RecordingWriter sitemap, feed;
  EXPECT_THAT(ErrorLinesOf([&] {
                sitemap = Get(s, "/sitemap.xml");
                feed = Get(s, "/feed.xml");
              }),
              ::testing::IsEmpty());
  ASSERT_EQ(sitemap.status(), 200);
  EXPECT_THAT(sitemap.body(), HasSubstr(url("en", "nurenglisch", "2024-03-01T00:00:00Z")));
  EXPECT_THAT(sitemap.body(), HasSubstr(url("de", "nurdeutsch", "2024-02-01T00:00:00Z")));
  ASSERT_EQ(feed.status(), 200);
  EXPECT_THAT(feed.body(), HasSubstr("<id>" + o + "/en/nurenglisch</id>"));
  EXPECT_THAT(feed.body(), HasSubstr("<id>" + o + "/de/nurdeutsch</id>"));
  for (const std::string missing : {"/de/nurenglisch", "/en/nurdeutsch"}) {
    EXPECT_THAT(sitemap.body(), Not(HasSubstr(o + missing))) << missing;
    EXPECT_THAT(feed.body(), Not(HasSubstr(o + missing))) << missing;
  }

  s->Dir("leer");
  EXPECT_THAT(ErrorLinesOf([&] { EXPECT_EQ(Get(s, "/sitemap.xml").status(), 200); }),
              ::testing::Contains(HasSubstr("could not open path path=leer")));
}

}  // namespace
