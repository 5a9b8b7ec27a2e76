// The content-mode pages as the handlers write them behind the request-path and language layers,
// over an in-memory store: golden documents and fragments of the home page and a page in both
// languages, the 404 and 500 pages in both forms, drafts answering 404, the language kept in
// every address, the out-of-band parts of a fragment, a render that cannot run in time, a page
// cut at the size limit, and pages written in one language only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/components/markdown/limits.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/pool.h"
#include "internal/templer/templer.h"
#include "tests/support/busy_pool.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/memory_store.h"
#include "tests/support/recorder.h"

namespace morgenfeld::handlecontent {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace mlog = platform::log;
using morgenfeld::testing::MemoryStore;
using morgenfeld::testing::Recorder;

constexpr const char* kOrigin = "https://www.example.org";

std::shared_ptr<MemoryStore> SampleStore() {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("kueste");
  store->AddFile("kueste", "index.md", "text/markdown",
                 "# Küste & Meer\n\nAn der Nordsee bestimmt das Wasser den Tag.\n\n"
                 "![Watt](watt.jpg)\n\nWeiter zum [Bergsee](../bergsee/).\n");
  store->AddFile("kueste", "index.en.md", "text/markdown",
                 "# Coast & Sea\n\nOn the North Sea the water rules the day.\n\n"
                 "![Mud flats](watt.jpg)\n\nOn to the [lake](bergsee).\n");
  store->AddFile("kueste", "watt.jpg", "image/jpeg", images::testing::JPEG(1200, 800));
  store->AddFile("kueste", "cover.png", "image/png", images::testing::PNG(720, 405));
  store->AddDir("bergsee");
  store->AddFile("bergsee", "index.md", "text/markdown", "# Bergsee\n\nKlar und kalt.\n");
  store->AddFile("bergsee", "cover.png", "image/png", images::testing::PNG(300, 200));
  store->AddDir("_drafts");
  store->AddFile("_drafts", "index.md", "text/markdown", "# Entwurf\n\nGeheim.\n");
  return store;
}

// The content-mode routes over `store` behind the request-path and language layers, as the
// server stacks them (without the cache header and delivery layers, tested on their own).
class Site {
 public:
  // `adjust` changes the handlers' options before they are made; their clock is the catalogue's.
  explicit Site(std::shared_ptr<MemoryStore> store,
                const std::function<void(Options&)>& adjust = nullptr)
      : store_(std::move(store)) {
    Options options;
    options.siteName = "Testfeld";
    options.siteOrigin = std::string(kOrigin) + "/";
    options.feed = "/feed.xml";
    if (adjust) adjust(options);
    pages_ = std::make_shared<const page::Service>(page::New(store_, "https://unused.example")
                                                       .ReadingFrontMatter(options.now)
                                                       .ListingOnlyTranslated());
    auto handler = std::make_shared<const Handler>(
        std::make_shared<const catalogueOf<page::Service>>(pages_), store_, options);
    RegisterPages(*mux_, handler);
    RegisterImages(*mux_, handler);
    auto mux = mux_;
    root_ = templer::Middleware(translations_.Middleware(
        [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); }));
  }

  // A GET of `path`; `rawPath` is the escaped form when it is not the standard one.
  std::unique_ptr<Recorder> Get(
      const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {},
      const std::string& rawPath = "") const {
    http::Request r;
    r.method = "GET";
    r.url->path = path;
    r.url->rawPath = rawPath;
    r.target = rawPath.empty() ? path : rawPath;
    r.proto = "HTTP/1.1";
    for (const auto& [name, value] : headers) r.header.Add(name, value);
    auto w = std::make_unique<Recorder>();
    root_(*w, r);
    return w;
  }

 private:
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<const page::Service> pages_;
  translate::Service translations_ = translate::New();
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  http::Handler root_;
};

std::string Golden(const std::string& name) {
  return std::string(MORGENFELD_SOURCE_DIR) + "/tests/content/golden/" + name;
}

// With MORGENFELD_UPDATE_GOLDEN set, the golden files are rewritten from the current output.
void ExpectGolden(const std::string& name, const std::string& got) {
  if (std::getenv("MORGENFELD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(Golden(name), std::ios::binary) << got;
  }
  std::ifstream in(Golden(name), std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

const std::vector<std::pair<std::string, std::string>> kFragment = {{"HX-Request", "true"}};

std::string Cover(const std::string& lang, const std::string& folder) {
  return "/" + lang + "/images/" + images::UIDFromPath("/" + folder + "/cover.png").value();
}

TEST(ContentPages, MatchTheGoldenDocumentsAndFragments) {
  Site site(SampleStore());
  struct Case {
    std::string path;
    bool fragment;
    int status;
    std::string golden;
  } cases[] = {
      {"/de/", false, 200, "home_de_document.html"},
      {"/en/", true, 200, "home_en_fragment.html"},
      {"/en/", false, 200, "home_en_document.html"},
      {"/de/kueste", false, 200, "page_de_document.html"},
      {"/de/kueste", true, 200, "page_de_fragment.html"},
      {"/en/kueste", false, 200, "page_en_document.html"},
      {"/en/kueste", true, 200, "page_en_fragment.html"},
      {"/de/gibtsnicht", false, 404, "notfound_de_document.html"},
      {"/en/gibtsnicht", true, 404, "notfound_en_fragment.html"},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.path, c.fragment ? kFragment : decltype(kFragment){});
    EXPECT_EQ(w->status(), c.status) << c.path;
    EXPECT_EQ(w->header().Get("Content-Type"), "text/html; charset=utf-8") << c.path;
    ExpectGolden(c.golden, w->body());
  }
}

TEST(ContentPages, StoreFailuresAnswer500WithAShortPageInBothForms) {
  auto store = SampleStore();
  store->FailReadDir("/", errors::New("store is down"));
  store->FailReadDir("kueste", errors::New("store is down"));
  Site site(store);
  struct Case {
    std::string path;
    bool fragment;
    std::string golden;
  } cases[] = {
      {"/de/", false, "error_de_document.html"},
      {"/en/kueste", true, "error_en_fragment.html"},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.path, c.fragment ? kFragment : decltype(kFragment){});
    EXPECT_EQ(w->status(), 500) << c.path;
    EXPECT_EQ(w->header().Get("Cache-Control"), "no-store") << c.path;
    ExpectGolden(c.golden, w->body());
  }
}

// The listing named the file and the store no longer has it: the page has gone, as the sitemap
// and the feed, which leave it out, take it.
TEST(ContentPages, AContentFileTheListingNamesButTheStoreLacksIsAGonePage) {
  auto store = SampleStore();
  store->ForgetFile("/kueste/index.md");
  Site site(store);
  EXPECT_EQ(site.Get("/de/kueste")->status(), 404);
  EXPECT_EQ(site.Get("/en/kueste")->status(), 200);
}

TEST(ContentPages, MissingPagesAnswer404WithTheSiteLifetime) {
  auto store = SampleStore();
  // A folder with an image but no content file is no page either.
  store->AddDir("leer");
  store->AddFile("leer", "cover.png", "image/png", "png");
  Site site(store);
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/de/gibtsnicht", 404},
      {"/de/leer", 404},
      {"/de/_drafts", 404},
      {"/en/.notes", 404},
      {"/de/images/%21%21", 404},
      {"/de/images/" + images::UIDFromPath("/kueste/fehlt.png").value(), 404},
      {"/de/images/" + images::UIDFromPath("/kueste/../_drafts/index.md").value(), 404},
      {"/de/kueste", 200},
      {"/de/", 200},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.path);
    EXPECT_EQ(w->status(), c.status) << c.path;
    // A missing page is kept as long as the site's layers keep any answer.
    EXPECT_FALSE(w->header().Has("Cache-Control")) << c.path;
    if (c.status != 200) {
      const char* heading = c.path.starts_with("/en/") ? "Page not found" : "Seite nicht gefunden";
      EXPECT_NE(w->body().find(heading), std::string::npos) << c.path;
      EXPECT_NE(w->body().find(R"(<meta name="robots" content="noindex">)"), std::string::npos);
    }
  }
}

TEST(ContentPages, DraftsStayUnpublished) {
  Site site(SampleStore());
  // The draft's text is read nowhere: not at its address, not on the home page, not through an
  // escaped path that leaves a page folder.
  struct Case {
    std::string path;
    std::string rawPath;
  } cases[] = {
      {"/de/_drafts", ""},
      {"/de/_drafts/", ""},
      {"/de/kueste/../_drafts", "/de/kueste%2F..%2F_drafts"},
      {"/de/", ""},
      {"/en/", ""},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.path, {}, c.rawPath);
    const bool home = c.path.size() == 4;
    EXPECT_EQ(w->status() == 200, home) << c.path;
    EXPECT_EQ(w->body().find("Geheim"), std::string::npos) << c.path;
    EXPECT_EQ(w->body().find("Entwurf"), std::string::npos) << c.path;
  }
  auto image = site.Get("/de/images/" + images::UIDFromPath("/_drafts/index.md").value());
  EXPECT_EQ(image->status(), 404);
}

TEST(ContentPages, EveryAddressKeepsTheLanguage) {
  Site site(SampleStore());
  for (const std::string lang : {"de", "en"}) {
    auto home = site.Get("/" + lang + "/");
    for (const std::string folder : {"kueste", "bergsee"}) {
      EXPECT_NE(home->body().find(R"(href="/)" + lang + "/" + folder + R"(")"), std::string::npos)
          << lang << " " << folder;
      EXPECT_NE(home->body().find(R"(src=")" + Cover(lang, folder) + "?v="), std::string::npos)
          << lang << " " << folder;
    }
    auto page = site.Get("/" + lang + "/kueste");
    const std::string& body = page->body();
    EXPECT_NE(body.find(R"(href="/)" + lang + R"(/bergsee")"), std::string::npos) << lang;
    EXPECT_NE(body.find(R"(src="/)" + lang + "/images/" +
                        images::UIDFromPath("/kueste/watt.jpg").value() + "?v="),
              std::string::npos)
        << lang;
    EXPECT_NE(body.find(R"(<meta property="og:image" content=")" + std::string(kOrigin) +
                        Cover(lang, "kueste") + "?v="),
              std::string::npos)
        << lang;
  }
}

TEST(ContentPages, AFragmentCarriesTitleHeaderAndLanguage) {
  Site site(SampleStore());
  auto w = site.Get("/en/kueste", kFragment);
  const std::string& body = w->body();
  EXPECT_NE(body.find("<template data-head><title>Coast &amp; Sea – Testfeld</title>"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.starts_with(R"(<header id="site-header" data-hx-swap-oob="true")"));
  EXPECT_NE(body.find(R"(<a href="/de/kueste" hreflang="de")"), std::string::npos);
  EXPECT_NE(body.find(R"(<div data-lang="en">)"), std::string::npos);
  EXPECT_EQ(body.find("<html"), std::string::npos);
  EXPECT_EQ(w->header().Get("Vary"), "HX-History-Restore-Request");

  // A history restore needs the whole document, though htmx marks it as its own request.
  auto restore =
      site.Get("/en/kueste", {{"HX-Request", "true"}, {"HX-History-Restore-Request", "true"}});
  EXPECT_TRUE(restore->body().starts_with("<!doctype html><html lang=\"en\">"));
}

TEST(ContentPages, APageWithoutTitleLineIsNamedByItsFolder) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("notizen");
  store->AddFile("notizen", "index.md", "text/markdown", "Nur ein Absatz.\n");
  Site site(store);
  auto w = site.Get("/de/notizen");
  EXPECT_EQ(w->status(), 200);
  EXPECT_NE(w->body().find("<title>notizen – Testfeld</title>"), std::string::npos);
  EXPECT_NE(w->body().find(R"(<meta name="description" content="Nur ein Absatz.">)"),
            std::string::npos);
}

// With the render pool's only thread taken, a page whose render cannot start within its deadline
// (or finds no place in the queue) answers 503 to be asked again; once the pool is free again,
// the page answers.
TEST(ContentPages, ARenderThatCannotRunInTimeAnswers503ForThatRequestOnly) {
  auto pool = std::make_shared<platform::task::Pool>(platform::task::Pool::Options{1, 1});
  Site site(SampleStore(), [&](Options& o) {
    o.renderPool = pool;
    o.renderDeadline = std::chrono::milliseconds(100);
  });
  for (std::size_t queued : {0, 1}) {
    morgenfeld::testing::BusyPool busy(*pool, 1, queued);
    auto w = site.Get("/de/kueste");
    EXPECT_EQ(w->status(), 503) << (queued ? "queue full" : "deadline");
    EXPECT_EQ(w->header().Get("Retry-After"), "5");
    EXPECT_EQ(w->header().Get("Cache-Control"), "no-store");
    EXPECT_NE(w->body().find("Die Seite kann nicht angezeigt werden"), std::string::npos);
  }
  auto w = site.Get("/de/kueste");
  EXPECT_EQ(w->status(), 200);
  EXPECT_NE(w->body().find("An der Nordsee"), std::string::npos);
}

TEST(ContentPages, APageCutAtTheSizeLimitEndsWithANote) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("lang");
  std::string text = "# Lang\n\n![Bild](bild.jpg)\n\n";
  while (text.size() <= markdown::kMaxBytes) text += "Noch ein Satz.\n";
  store->AddFile("lang", "index.md", "text/markdown", text + "Ende.\n");
  Site site(store);
  auto w = site.Get("/en/lang");
  EXPECT_EQ(w->status(), 200);
  const std::string& body = w->body();
  EXPECT_EQ(body.find("Ende."), std::string::npos);
  EXPECT_NE(body.find("Noch ein Satz.</p>\n<p><em>This page is too long to be shown whole; it "
                      "ends here.</em></p>"),
            std::string::npos);
  EXPECT_NE(body.find("src=\"/en/images/" + images::UIDFromPath("/lang/bild.jpg").value()),
            std::string::npos)
      << "its image is still filled in";
}

// A clock the test moves: it starts at `start`.
struct TestClock {
  explicit TestClock(const char* start) : now(platform::codec::ParseRFC3339(start).value()) {}
  std::function<void(Options&)> Into() {
    return [this](Options& o) { o.now = [this] { return now; }; };
  }
  void Advance(int64_t seconds) { now.seconds += seconds; }
  platform::codec::Time now;
};

TEST(ContentFrontMatter, NamesAndDescribesThePageTheSameEverywhere) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("kueste");
  store->AddFile("kueste", "index.md", "text/markdown",
                 "---\ntitle: \"Küste: Meer\"\ndescription: Wasser und Wind.\n---\n"
                 "Nur ein Absatz.\n\n---\n\nNach dem Strich.\n");
  store->AddDir("notizen");
  store->AddFile("notizen", "index.md", "text/markdown", "Ohne Titelzeile.\n");
  store->AddDir("bergsee");
  store->AddFile("bergsee", "index.md", "text/markdown", "# Bergsee\n\nKlar.\n");
  Site site(store);

  auto home = site.Get("/de/");
  for (const char* title : {"Küste: Meer", "notizen", "Bergsee"}) {
    EXPECT_NE(home->body().find(title), std::string::npos) << title;
  }
  auto page = site.Get("/de/kueste");
  EXPECT_EQ(page->status(), 200);
  const std::string& body = page->body();
  EXPECT_NE(body.find("<title>Küste: Meer – Testfeld</title>"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(<meta name="description" content="Wasser und Wind.">)"),
            std::string::npos);
  // The block is gone from the body; the thematic break after it is the Markdown's own.
  EXPECT_EQ(body.find("description:"), std::string::npos);
  EXPECT_EQ(body.find("<h2>"), std::string::npos);
  EXPECT_NE(body.find("<hr />"), std::string::npos);
  EXPECT_NE(body.find("Nach dem Strich."), std::string::npos);
}

TEST(ContentFrontMatter, PublishingFollowsTheClockWithoutAStoreChange) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("offen");
  store->AddFile("offen", "index.md", "text/markdown", "# Offen\n");
  store->AddDir("entwurf");
  store->AddFile("entwurf", "index.md", "text/markdown", "---\ndraft: true\n---\n# Entwurf\n");
  store->AddDir("bald");
  store->AddFile("bald", "index.md", "text/markdown",
                 "---\npublishDate: 2024-06-01T12:00:10Z\n---\n# Bald\n");
  store->AddDir("vorbei");
  store->AddFile("vorbei", "index.md", "text/markdown",
                 "---\nexpiryDate: 2024-06-01T12:00:20Z\n---\n# Vorbei\n");
  TestClock clock("2024-06-01T12:00:00Z");
  Site site(store, clock.Into());
  // Whether each page is published: at its own address and on the home page.
  auto expect = [&](const std::vector<std::pair<std::string, bool>>& pages) {
    auto home = site.Get("/de/")->body();
    for (const auto& [folder, published] : pages) {
      EXPECT_EQ(site.Get("/de/" + folder)->status(), published ? 200 : 404) << folder;
      EXPECT_EQ(home.find("href=\"/de/" + folder + "\"") != std::string::npos, published) << folder;
    }
  };
  expect({{"offen", true}, {"entwurf", false}, {"bald", false}, {"vorbei", true}});

  clock.Advance(10);
  expect({{"offen", true}, {"entwurf", false}, {"bald", true}, {"vorbei", true}});

  clock.Advance(10);
  expect({{"offen", true}, {"entwurf", false}, {"bald", true}, {"vorbei", false}});
}

// The preview's catalogue reads every page as published, keeping what its front matter says,
// while the catalogue it was copied from, sharing the store, still keeps them unpublished: also
// after the copy has read its aliases, which must not become the public table.
TEST(ContentFrontMatter, ThePublishingEverythingCopyLeavesTheOriginalsRulesAlone) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("offen");
  store->AddFile("offen", "index.md", "text/markdown", "# Offen\n");
  const std::vector<std::pair<std::string, std::string>> unpublished = {
      {"entwurf", "draft: true"},
      {"bald", "publishDate: 2024-06-01T13:00:00Z"},
      {"vorbei", "expiryDate: 2024-06-01T11:00:00Z"},
  };
  for (const auto& [folder, rule] : unpublished) {
    store->AddDir(folder);
    store->AddFile(folder, "index.md", "text/markdown",
                   "---\n" + rule + "\ntitle: Titel " + folder + "\naliases: [/de/alt-" + folder +
                       "]\n---\nText.\n");
  }
  TestClock clock("2024-06-01T12:00:00Z");
  const page::Service public_ = page::New(store, "https://unused.example")
                                    .ReadingFrontMatter([&clock] { return clock.now; })
                                    .ListingOnlyTranslated();
  const page::Service preview = public_.PublishingEverything();
  const platform::context::Context ctx = platform::context::Context::Background().WithValue(
      translate::contextKey{"language"}, std::string("de"));
  auto titles = [&](const page::Service& s) {
    std::vector<std::string> out;
    auto [pages, err] = s.GetPages(ctx);
    EXPECT_FALSE(err);
    for (const page::PageHeader& h : pages) out.push_back(h.Title);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(titles(preview),
            (std::vector<std::string>{"Offen", "Titel bald", "Titel entwurf", "Titel vorbei"}));
  for (const auto& [folder, rule] : unpublished) {
    auto content = preview.GetPageContent(ctx, folder);
    ASSERT_TRUE(content.ok()) << folder;
    EXPECT_EQ(content->Title, "Titel " + folder);
    EXPECT_EQ(preview.FindAlias(ctx, "/de/alt-" + folder).value(), folder);
    EXPECT_EQ(public_.GetPageContent(ctx, folder).error(), page::ErrUnpublished) << folder;
    EXPECT_TRUE(errors::IsNotFound(public_.FindAlias(ctx, "/de/alt-" + folder).error())) << folder;
  }
  EXPECT_EQ(titles(public_), (std::vector<std::string>{"Offen"}));
  // Hidden folders stay out of the preview as well.
  store->AddDir("_privat");
  store->AddFile("_privat", "index.md", "text/markdown", "# Privat\n");
  EXPECT_TRUE(errors::IsNotFound(preview.GetPageContent(ctx, "_privat").error()));
}

TEST(ContentFrontMatter, AliasesLeadToThePageUnlessAPageHasTheAddress) {
  auto store = SampleStore();
  store->AddDir("neu");
  store->AddFile(
      "neu", "index.md", "text/markdown",
      "---\naliases: [/de/alter-name, /de/bergsee, /de/noch-aelter/, /de/alte-küste]\n---\n"
      "# Neu\n");
  store->AddDir("geheim");
  store->AddFile("geheim", "index.md", "text/markdown",
                 "---\ndraft: true\naliases: [/de/versteckt]\n---\n# Geheim\n");
  Site site(store);
  struct Case {
    std::string path;
    int status;
    std::string location;
  } cases[] = {
      {"/de/alter-name", 301, "/de/neu"},
      {"/de/noch-aelter", 301, "/de/neu"},
      {"/de/alte-küste", 301, "/de/neu"},
      // An existing page keeps its address.
      {"/de/bergsee", 200, ""},
      // The aliases of an unpublished page lead nowhere, nor do those of another language.
      {"/de/versteckt", 404, ""},
      {"/en/alter-name", 404, ""},
      {"/de/unbekannt", 404, ""},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.path);
    EXPECT_EQ(w->status(), c.status) << c.path;
    EXPECT_EQ(w->header().Get("Location"), c.location) << c.path;
  }
}

TEST(ContentFrontMatter, WeightOrdersTheHomeTilesAndCoverIsChosenByName) {
  auto store = std::make_shared<MemoryStore>();
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"ohne", ""},
      {"zwei", "weight: 2\n"},
      {"null", "weight: 0\n"},
      {"eins", "weight: 1\ncover: a.png\n"},
      {"auch-zwei", "weight: 2\n"}};
  for (const auto& [folder, yaml] : pages) {
    store->AddDir(folder);
    store->AddFile(folder, "index.md", "text/markdown", "---\n" + yaml + "---\n# " + folder + "\n");
    store->AddFile(folder, "a.png", "image/png", "png");
    store->AddFile(folder, "b.png", "image/png", "png");
  }
  Site site(store);
  const std::string home = site.Get("/de/")->body();
  std::vector<size_t> at;
  for (const char* folder : {"eins", "zwei", "auch-zwei", "ohne", "null"}) {
    at.push_back(home.find(std::string("href=\"/de/") + folder + "\""));
    ASSERT_NE(at.back(), std::string::npos) << folder;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << home;
  // The named cover, else the last image as ever.
  EXPECT_NE(home.find(images::UIDFromPath("/eins/a.png").value()), std::string::npos);
  EXPECT_NE(home.find(images::UIDFromPath("/zwei/b.png").value()), std::string::npos);
  EXPECT_EQ(site.Get("/de/eins")->body().find(images::UIDFromPath("/eins/b.png").value()),
            std::string::npos);
}

TEST(ContentFrontMatter, ABlockThatIsNoYamlIsLeftOutOfThePage) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("kaputt");
  store->AddFile("kaputt", "index.md", "text/markdown",
                 "---\ntitle: [offen\n---\n# Heil\n\nText.\n");
  Site site(store);
  std::mutex mu;
  std::vector<std::string> errors;
  mlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("ERROR could not read front matter") != std::string_view::npos) {
      errors.emplace_back(line);
    }
  });
  auto w = site.Get("/de/kaputt");
  EXPECT_EQ(w->status(), 200);
  EXPECT_NE(w->body().find("<title>Heil – Testfeld</title>"), std::string::npos);
  EXPECT_EQ(w->body().find("offen"), std::string::npos);
  EXPECT_NE(site.Get("/de/")->body().find("Heil"), std::string::npos);
  EXPECT_EQ(site.Get("/de/kaputt")->status(), 200);
  mlog::SetSink({});
  // Said once for the file's version with the parser's message, not on every request.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("path=/kaputt/index.md"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("line 2"), std::string::npos) << errors[0];
}

TEST(ContentFrontMatter, TheDateIsShownUnderTheTitleInThePagesLanguage) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("kueste");
  store->AddFile("kueste", "index.md", "text/markdown",
                 "---\ndate: 2024-03-01\n---\n# Küste\n\nText.\n");
  store->AddFile("kueste", "index.en.md", "text/markdown",
                 "---\ndate: 2024-12-31T23:30:00-02:00\n---\n# Coast\n\nText.\n");
  store->AddDir("ohne");
  store->AddFile("ohne", "index.md", "text/markdown", "# Ohne\n\nText.\n");
  Site site(store);
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/de/kueste", R"(<time datetime="2024-03-01">1. März 2024</time>)"},
      // The day the author wrote, in their own offset.
      {"/en/kueste", R"(<time datetime="2024-12-31">31 December 2024</time>)"},
  };
  for (const Case& c : cases) {
    const std::string body = site.Get(c.path)->body();
    const size_t shown = body.find(c.shown);
    EXPECT_NE(shown, std::string::npos) << c.path << "\n" << body;
    EXPECT_LT(body.find("<h1"), shown) << c.path;
  }
  EXPECT_EQ(site.Get("/de/ohne")->body().find("<time"), std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::handlecontent

namespace morgenfeld::handlecontent {
namespace {

namespace mlog = platform::log;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    mlog::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { mlog::SetSink({}); }
  // The lines at level Error.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(" ERROR ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// Beside the sample pages (written for both languages), one written in English only, one in
// German only, and one whose plain content file serves both languages.
std::shared_ptr<MemoryStore> SingleLanguageStore() {
  auto store = SampleStore();
  store->AddDir("nurenglisch");
  store->AddFile("nurenglisch", "index.en.md", "text/markdown", "# Only English\n\nHello.\n");
  store->AddDir("nurdeutsch");
  store->AddFile("nurdeutsch", "index.de.md", "text/markdown", "# Nur Deutsch\n\nHallo.\n");
  store->AddDir("beide");
  store->AddFile("beide", "index.md", "text/markdown", "# Beide\n\nFür alle.\n");
  return store;
}

std::string AlternateLink(const std::string& code, const std::string& path) {
  return R"(<link rel="alternate" hreflang=")" + code + R"(" href=")" + kOrigin + path + R"(">)";
}

std::string SwitchLink(const std::string& code, const std::string& path) {
  return R"(<a href=")" + path + R"(" hreflang=")" + code + R"(" lang=")" + code + R"(")";
}

// A page links to the translations it has, its x-default to the German one where it exists,
// else to the one there is, and the language switch of a missing translation leads to that
// language's home page; the page itself is missing in the other language.
TEST(SingleLanguagePages, LinkOnlyToTranslationsThatExist) {
  Site site(SingleLanguageStore());
  struct Case {
    std::string path;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"/en/nurenglisch",
       {AlternateLink("en", "/en/nurenglisch"), AlternateLink("x-default", "/en/nurenglisch"),
        SwitchLink("de", "/de/"), SwitchLink("en", "/en/nurenglisch")},
       {R"(hreflang="de" href="https)", "/de/nurenglisch"}},
      {"/de/nurdeutsch",
       {AlternateLink("de", "/de/nurdeutsch"), AlternateLink("x-default", "/de/nurdeutsch"),
        SwitchLink("en", "/en/"), SwitchLink("de", "/de/nurdeutsch")},
       {R"(hreflang="en" href="https)", "/en/nurdeutsch"}},
      {"/en/beide",
       {AlternateLink("de", "/de/beide"), AlternateLink("en", "/en/beide"),
        AlternateLink("x-default", "/de/beide"), SwitchLink("de", "/de/beide"),
        SwitchLink("en", "/en/beide")},
       {}},
  };
  for (const Case& c : cases) {
    for (bool fragment : {false, true}) {
      auto w = site.Get(c.path, fragment ? kFragment : decltype(kFragment){});
      ASSERT_EQ(w->status(), 200) << c.path;
      // A fragment carries the header but no head.
      for (const std::string& want : c.present) {
        if (fragment && want.starts_with("<link")) continue;
        EXPECT_NE(w->body().find(want), std::string::npos) << c.path << " " << want;
      }
      for (const std::string& unwanted : c.absent) {
        EXPECT_EQ(w->body().find(unwanted), std::string::npos) << c.path << " " << unwanted;
      }
    }
  }
  EXPECT_EQ(site.Get("/de/nurenglisch")->status(), 404);
  EXPECT_EQ(site.Get("/en/nurdeutsch")->status(), 404);
}

// Each home page lists the pages written in its language, and a page missing in it is no fault
// to log.
TEST(SingleLanguagePages, AreListedOnlyOnTheirLanguagesHomePageWithoutAnError) {
  Site site(SingleLanguageStore());
  struct Case {
    std::string lang;
    std::vector<std::string> listed;
    std::string missing;
  } cases[] = {
      {"de", {"kueste", "bergsee", "nurdeutsch", "beide"}, "nurenglisch"},
      {"en", {"kueste", "bergsee", "nurenglisch", "beide"}, "nurdeutsch"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto w = site.Get("/" + c.lang + "/");
    ASSERT_EQ(w->status(), 200) << c.lang;
    for (const std::string& uid : c.listed) {
      EXPECT_NE(w->body().find(R"(href="/)" + c.lang + "/" + uid + R"(")"), std::string::npos)
          << c.lang << " " << uid;
    }
    EXPECT_EQ(w->body().find("/" + c.missing), std::string::npos) << c.lang;
    EXPECT_TRUE(log.Errors().empty()) << c.lang << ": " << log.Errors().front();
    // The home pages keep their alternates in every language.
    EXPECT_NE(w->body().find(AlternateLink("x-default", "/de/")), std::string::npos);
  }
}

// A folder that holds no content file at all, or that the store fails on, is still logged.
TEST(SingleLanguagePages, StoreFailuresAndEmptyFoldersStillLogAnError) {
  struct Case {
    std::string name;
    std::function<void(MemoryStore&)> change;
    std::string folder;
  } cases[] = {
      {"store failure",
       [](MemoryStore& s) { s.FailReadDir("nurenglisch", errors::New("store is down")); },
       "nurenglisch"},
      {"no content file",
       [](MemoryStore& s) {
         s.AddDir("leer");
         s.AddFile("leer", "cover.png", "image/png", "png");
       },
       "leer"},
  };
  for (const Case& c : cases) {
    auto store = SingleLanguageStore();
    c.change(*store);
    Site site(store);
    LogCapture log;
    EXPECT_EQ(site.Get("/de/")->status(), 200) << c.name;
    const std::vector<std::string> lines = log.Errors();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("could not open path path=" + c.folder), std::string::npos)
        << c.name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace morgenfeld::handlecontent
