/*
 * Renders the site's layouts, pages and components with sample data and compares the markup, the
 * log lines and the text on standard output. Most tests build a context with a path, a language
 * and the translation service, then either go through RenderRequest, which runs the whole layout
 * step, or call html::Render on one component. Standard output, the log sink and the log level
 * belong to the whole process, so the capture classes take them over only for their own lifetime
 * and must not overlap with another of their kind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/components/translate/translate.h"
#include "internal/platform/context/context.h"
#include "internal/platform/html/html.h"
#include "internal/platform/log/log.h"
#include "internal/templer/templer.h"
#include "tests/support/recorder.h"
#include "web/components/components.h"
#include "web/layouts/layouts.h"
#include "web/pages/pages.h"

namespace morgenfeld::web {
namespace {

namespace context = platform::context;
namespace errors = platform::errors;
namespace html = platform::html;
namespace http = platform::http;
namespace mlog = platform::log;
using testing::Recorder;

const std::string kCdn = "https://cdn.jsdelivr.net";

// Built on first use and kept until the program ends, because the contexts hold only its address.
const translate::Service& Translations() {
  static const translate::Service svc = translate::New();
  return svc;
}

// The context a request for `path` (as received) carries behind the language layer.
context::Context SiteContext(const std::string& path, const std::string& lang) {
  // Each WithValue returns a new context around the one before, so the last one carries all three
  // values.
  return context::Context::Background()
      .WithValue(templer::pathKey, path)
      .WithValue(translate::contextKey{"translationService"}, &Translations())
      .WithValue(translate::contextKey{"language"}, lang);
}

// The second page has characters that need escaping in two fields and an empty third field. The
// golden files contain these values, so a change here calls for rewriting them.
std::vector<page::PageHeader> SamplePages() {
  return {
      {"abc", "Über uns", "q1YqS0zOTM5QslJKzs8rSc0rUbJSCs7PTVWyUgLz"},
      {"a\"b&c", "Fish & <Chips>", ""},
  };
}

// Captures what is written to the standard output file descriptor while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text printed earlier may still sit in the stdio buffer; it has to leave before the
    // descriptor is swapped, or it would land in the capture.
    std::fflush(stdout);
    // mkstemp overwrites the six X characters, so the template must be a writable array.
    char name[] = "/tmp/morgenfeld-stdout-XXXXXX";
    fd_ = mkstemp(name);
    // The name can go at once, since the open descriptor keeps the data reachable and no file is
    // left behind.
    unlink(name);
    // The duplicate is the only way back to the real standard output once the next line has
    // replaced it.
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  // Ends the capture as well as reading it: whatever is printed afterwards goes to the real
  // standard output.
  std::string Text() {
    restore();
    std::string out;
    char buf[512];
    // The captured writes moved the offset that both descriptors share, so reading has to start
    // again from the beginning.
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // Lets the destructor run after Text without restoring a second time.
    if (saved_ < 0) return;
    // Must come before dup2, so that text still buffered reaches the file and not the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  // Holds -1 before the capture starts and again after it has ended.
  int saved_ = -1;
};

// Collects the log lines written while it lives, at every level.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the object has to stay where it is until the
  // destructor takes the sink away.
  LogCapture() {
    // The line about the HX-Request header is written at debug level, so the threshold has to be
    // lowered for it.
    mlog::SetLevel(mlog::Level::Debug);
    // Stores a copy of each line, as the view need not outlive the call.
    mlog::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    // Goes first, so that no line can reach the vector once its destruction begins.
    mlog::SetSink({});
    mlog::SetLevel(mlog::Level::Info);
  }
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> found;
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  std::vector<std::string> lines_;
};

struct Rendered {
  std::string body;
  // What the render step printed, apart from the body sent to the client.
  std::string stdoutText;
  Recorder out;
};

// Runs the render step for a request with the given headers and query.
Rendered RenderRequest(const context::Context& ctx, const html::Component& component,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& rawQuery = "") {
  http::Request r;
  r.method = "GET";
  // The links in the page follow the path in the context, not this one, so a fixed path serves all
  // tests.
  r.url->path = "/";
  r.url->rawQuery = rawQuery;
  // Add keeps repeated names as separate values in the given order, which the tests with two
  // HX-Request headers rely on.
  for (const auto& [name, value] : headers) r.header.Add(name, value);
  r.ctx = ctx;
  Rendered result;
  StdoutCapture capture;
  layouts::Render(ctx, result.out, r, component, kCdn);
  // Reading the text here also gives standard output back before the caller's assertions print
  // anything.
  result.stdoutText = capture.Text();
  result.body = result.out.body();
  return result;
}

// The document with the language links of its nav in byte order, since the supported languages
// come in no promised order.
std::string SortedNav(std::string doc) {
  // Has to match the nav tag of the layout letter for letter. If it is not found, as in a
  // fragment, the text comes back unsorted.
  const std::string open = R"(<nav class="flex gap-2 p-2">)";
  std::size_t from = doc.find(open);
  std::size_t to = doc.find("</nav>");
  if (from == std::string::npos || to == std::string::npos) return doc;
  from += open.size();
  std::vector<std::string> links;
  std::string inner = doc.substr(from, to - from);
  // Cuts the nav after each closing tag, whose four characters stay with the link. Anything
  // between two links goes with the later one.
  for (std::size_t end; (end = inner.find("</a>")) != std::string::npos;) {
    links.push_back(inner.substr(0, end + 4));
    inner.erase(0, end + 4);
  }
  std::sort(links.begin(), links.end());
  std::string sorted;
  for (const std::string& l : links) sorted += l;
  // What is left in inner followed the last link and is put back behind the sorted ones.
  return doc.replace(from, to - from, sorted + inner);
}

// The directory is a macro that has to be defined when this is compiled, so the tests do not
// depend on the working directory.
std::string Golden(const std::string& name) {
  return std::string(MORGENFELD_SOURCE_DIR) + "/tests/html/golden/" + name;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which then
// differs from any output that is not empty.
std::string ReadGolden(const std::string& name) {
  std::ifstream in(Golden(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With MORGENFELD_UPDATE_GOLDEN set, the golden files are rewritten from the current output.
void ExpectGolden(const std::string& name, const std::string& got) {
  if (std::getenv("MORGENFELD_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, so the comparison below already
    // reads the new content. The variable only has to exist; its value does not matter.
    std::ofstream(Golden(name), std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadGolden(name)) << name;
}

TEST(Render, MatchesTheGoldenDocumentAndFragment) {
  struct Case {
    std::string golden;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"home_document.html", {}},
      {"home_fragment.html", {{"HX-Request", "true"}}},
  };
  for (const Case& c : cases) {
    Rendered got = RenderRequest(SiteContext("/en/", "en"), pages::Home(SamplePages()), c.headers);
    ExpectGolden(c.golden, SortedNav(got.body));
    EXPECT_EQ(got.out.status(), 200);
    // The flush must be the last thing the client's side sees.
    EXPECT_EQ(got.out.calls.back().kind, "Flush");
  }
}

// The name matches in any case, but the value must be exactly "true". With several values the
// first one decides: "true" then "false" gives a fragment, the reverse gives a document.
TEST(Render, ChoosesTheFragmentOnlyForHXRequestTrue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool fragment;
    std::string logged;
  } cases[] = {
      {{{"HX-Request", "true"}}, true, "value=true"},
      {{{"hx-request", "true"}}, true, "value=true"},
      {{{"HX-REQUEST", "true"}}, true, "value=true"},
      {{{"HX-Request", "true"}, {"HX-Request", "false"}}, true, "value=true"},
      {{{"HX-Request", "True"}}, false, "value=True"},
      {{{"HX-Request", "1"}}, false, "value=1"},
      {{{"HX-Request", " true"}}, false, "value=\" true\""},
      {{{"HX-Request", ""}}, false, "value=\"\""},
      {{}, false, "value=\"\""},
      {{{"HX-Request", "false"}, {"HX-Request", "true"}}, false, "value=false"},
  };
  // Rendered before any LogCapture exists, so its own log line is not counted below.
  const std::string fragment =
      RenderRequest(SiteContext("/de/", "de"), pages::Home(SamplePages()), {{"HX-Request", "true"}})
          .body;
  for (const Case& c : cases) {
    // A new capture for each case keeps the count of matching lines at one.
    LogCapture logs;
    Rendered got = RenderRequest(SiteContext("/de/", "de"), pages::Home(SamplePages()), c.headers);
    // This name hides the context namespace for the rest of the loop body.
    std::string context =
        c.headers.empty() ? "no header" : c.headers[0].first + ": " + c.headers[0].second;
    if (c.fragment) {
      EXPECT_EQ(got.body, fragment) << context;
    } else {
      EXPECT_TRUE(got.body.starts_with("<!doctype html>")) << context;
      // The document must hold the very same fragment, with nothing else inside its main element.
      EXPECT_NE(got.body.find(R"(<main class="text-white">)" + fragment + "</main>"),
                std::string::npos)
          << context;
    }
    auto lines = logs.With("DEBUG HX-Request ");
    // Stops the test if the count is wrong, since lines[0] would otherwise be read from an empty
    // vector.
    ASSERT_EQ(lines.size(), 1u) << context;
    // The space before and the newline after make the value match as a whole and as the last
    // field. Values that are empty or contain a space appear in quotes.
    EXPECT_NE(lines[0].find(" " + c.logged + "\n"), std::string::npos) << lines[0];
  }
}

// Only the presence of a parameter named c counts, so "c" and "c=" give false too. In "cc=1&d=c"
// it is neither name, and the line stays true.
TEST(Render, WritesTheDiagnosticLineFromTheQueryParameterC) {
  struct Case {
    std::string rawQuery;
    std::string line;
  } cases[] = {
      {"", "layout:  true\n"},     {"c", "layout:  false\n"},       {"c=", "layout:  false\n"},
      {"c=1", "layout:  false\n"}, {"a=1&c=x", "layout:  false\n"}, {"cc=1&d=c", "layout:  true\n"},
  };
  const std::string plain =
      RenderRequest(SiteContext("/de/", "de"), pages::Home(SamplePages())).body;
  for (const Case& c : cases) {
    Rendered got =
        RenderRequest(SiteContext("/de/", "de"), pages::Home(SamplePages()), {}, c.rawQuery);
    EXPECT_EQ(got.stdoutText, c.line) << c.rawQuery;
    // Both sides are sorted, as two renderings may list the languages in a different order.
    EXPECT_EQ(SortedNav(got.body), SortedNav(plain)) << c.rawQuery;
  }
}

// A link swaps the language prefix and keeps the rest: "/de/images/x" becomes "/en/images/x". For
// the start page the trailing slash goes, so "/en/" links to "/en" and "/de".
TEST(Base, LinksHomeAndEveryLanguageVersionOfTheCurrentPath) {
  struct Case {
    std::string path, lang, home, de, en;
  } cases[] = {
      {"/en/", "en", "/en", "/de", "/en"},
      {"/en/abc", "en", "/en", "/de/abc", "/en/abc"},
      {"/de", "de", "/de", "/de", "/en"},
      {"/de/images/x", "de", "/de", "/de/images/x", "/en/images/x"},
  };
  for (const Case& c : cases) {
    std::string doc = RenderRequest(SiteContext(c.path, c.lang), pages::Home({})).body;
    EXPECT_NE(doc.find(R"(<html lang=")" + c.lang + R"(">)"), std::string::npos) << c.path;
    EXPECT_NE(doc.find(R"(<a class="text-white text-2xl" href=")" + c.home + R"(">morgenfeld</a>)"),
              std::string::npos)
        << c.path;
    // The codes are fixed here and each link is looked for by itself, which leaves the order of
    // the links open.
    for (const auto& [code, href] : {std::pair{"de", c.de}, std::pair{"en", c.en}}) {
      std::string link = R"(<a href=")" + href + R"(" hreflang=")" + code +
                         R"(" data-no-translate class="text-white hover:underline uppercase">)" +
                         code + "</a>";
      EXPECT_NE(doc.find(link), std::string::npos) << c.path << " " << code;
    }
    EXPECT_NE(doc.find("<title>hello</title>"), std::string::npos) << c.path;
  }
}

TEST(Base, EscapesTitleLanguageAndCDNOrigin) {
  Recorder out;
  // The language comes from the context, so the characters to be escaped are planted there.
  context::Context ctx = SiteContext("/", "<x&\"y'>");
  html::Component main = [](const html::RenderContext&, html::Writer& w) { return w.Raw("M"); };
  // Calls Base directly because the layout step always gave the title "hello" above, while here
  // the title and origin must be free. The child is what fills the main element.
  ASSERT_FALSE(html::Render(layouts::Base("a<b>&\"c'", "http://cdn.test/a&b"),
                            html::RenderContext{ctx}.WithChild(main), out));
  EXPECT_TRUE(out.body().starts_with(R"(<!doctype html><html lang="&lt;x&amp;&#34;y&#39;&gt;">)"));
  EXPECT_NE(out.body().find("<title>a&lt;b&gt;&amp;&#34;c&#39;</title>"), std::string::npos);
  EXPECT_NE(out.body().find(R"(<script src="http://cdn.test/a&amp;b/npm/htmx-ext-preload@2.1.2")"),
            std::string::npos);
  EXPECT_TRUE(out.body().ends_with(R"(<main class="text-white">M</main></body></html>)"));
}

TEST(Home, WritesOneTilePerPageWithEscapedValues) {
  Recorder out;
  context::Context ctx = SiteContext("/de/", "de");
  // The identifier is placed behind a slash, so "javascript:alert(1)" becomes a path and is kept.
  // An empty cover leaves just "/images/".
  std::vector<page::PageHeader> pages = {
      {"javascript:alert(1)", "x", "c&d"},
      {"p q", "<b>Bold</b>", ""},
  };
  ASSERT_FALSE(html::Render(pages::Home(pages), {ctx}, out));
  // The delimiter x is needed because the markup contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::string tile1 =
      R"x(<div class="grid grid-cols-1 grid-rows-1"><img src="/images/c&amp;d" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1"><a class="flex items-center justify-center h-full " href="/javascript:alert(1)" preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">x</h2></a></div></div>)x";
  const std::string tile2 =
      R"(<div class="grid grid-cols-1 grid-rows-1"><img src="/images/" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1"><a class="flex items-center justify-center h-full " href="/p q" preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">&lt;b&gt;Bold&lt;/b&gt;</h2></a></div></div>)";
  EXPECT_EQ(out.body(), tile1 + tile2);
}

TEST(Home, EmptyListLeavesMainEmpty) {
  context::Context ctx = SiteContext("/de/", "de");
  EXPECT_EQ(RenderRequest(ctx, pages::Home({}), {{"HX-Request", "true"}}).body, "");
  EXPECT_NE(RenderRequest(ctx, pages::Home({})).body.find(R"(<main class="text-white"></main>)"),
            std::string::npos);
}

// The picture's address is the origin plus a fixed path, whatever CoverImageUID says. The title is
// escaped, but Content goes out as it is, so it must already be finished markup.
TEST(ContentPage, WritesThePlaceholderCoverTitleAndRawContent) {
  page::Page p;
  p.UID = "abc";
  p.Title = "A & <B>";
  p.CoverImageUID = "ignored";
  p.Content = "\n<h1>LOL</h1><p>a &amp; b</p>";
  for (std::string origin : {"https://picsum.photos", "http://127.0.0.1:9"}) {
    Recorder out;
    ASSERT_FALSE(html::Render(pages::ContentPage(p, origin), {SiteContext("/de/abc", "de")}, out));
    EXPECT_EQ(
        out.body(),
        R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")" + origin + "/1000/500" +
            R"(" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1"><h2 class="flex items-center justify-center h-full text-3xl font-bold  text-shadow-lg">A &amp; &lt;B&gt;</h2></div></div><div class="flex items-start justify-center pt-8 bg-black min-h-screen px-12"><section class="max-w-6xl w-full prose prose-invert text-justify">)" +
            "\n<h1>LOL</h1><p>a &amp; b</p></section></div>");
  }
}

TEST(Components, FailWithTheContextErrorAndWriteNothingWhenCancelled) {
  auto [ctx, cancel] = SiteContext("/de/", "de").WithCancel();
  // Cancelled before anything is rendered, so each component has to look at the context before its
  // first output.
  cancel();
  html::Component child = [](const html::RenderContext&, html::Writer& w) { return w.Raw("x"); };
  struct Case {
    const char* name;
    html::Component component;
  } cases[] = {
      {"Base", layouts::Base("hello", kCdn)},
      {"ImageTile", components::ImageTile("/images/x")},
      {"Home", pages::Home(SamplePages())},
      {"ContentPage",
       pages::ContentPage(page::Page{{"a", "b", "c"}, "d"}, "https://picsum.photos")},
  };
  for (const Case& c : cases) {
    Recorder out;
    // The child ignores the context and would write "x", so an empty body also shows that Base
    // never reached it.
    errors::Error err = html::Render(c.component, html::RenderContext{ctx}.WithChild(child), out);
    EXPECT_TRUE(errors::Is(err, context::Canceled)) << c.name;
    EXPECT_EQ(out.body(), "") << c.name;
  }
}

TEST(Home, CancellationDuringATileEndsAtTheNextTile) {
  auto [ctx, cancel] = SiteContext("/de/", "de").WithCancel();
  // The first title fills the buffer, so the context is cancelled while the first tile's link is
  // being written; the link itself does not look at the context.
  std::vector<page::PageHeader> list = {{"one", std::string(5000, 'T'), "c1"},
                                        {"two", "second", "c2"}};
  Recorder out;
  // Runs when the first full buffer is passed on, which happens inside the 5000-character title.
  out.onWrite = cancel;
  errors::Error err = html::Render(pages::Home(list), {ctx}, out);
  EXPECT_TRUE(errors::Is(err, context::Canceled));
  // The first tile is still finished down to its last closing tag, so the output breaks off
  // between two tiles and not within one.
  EXPECT_TRUE(out.body().ends_with(std::string(100, 'T') + "</h2></a></div></div>"));
  EXPECT_EQ(out.body().find("second"), std::string::npos);
  // Stopping early through a component error does not skip the flush.
  EXPECT_EQ(out.calls.back().kind, "Flush");
}

TEST(Render, LogsRenderingFailuresAndSetsNoStatus) {
  struct Case {
    const char* name;
    bool cancelled;
    int failWrite;
    std::string err;
  } cases[] = {
      {"cancelled context", true, 0, "err=\"context canceled\""},
      {"failed write", false, 1, "err=\"connection reset by peer\""},
  };
  for (const Case& c : cases) {
    // Each case needs its own context, because a cancelled one cannot be used again.
    auto [ctx, cancel] = SiteContext("/de/", "de").WithCancel();
    if (c.cancelled) cancel();
    LogCapture logs;
    http::Request r;
    r.ctx = ctx;
    Recorder out;
    // No error is set along with it, so the message expected in the table is the recorder's
    // default.
    out.failWrite = c.failWrite;
    {
      // Keeps the layout's diagnostic line out of the test output. The block ends before the
      // assertions, so their messages are still seen.
      StdoutCapture quiet;
      layouts::Render(ctx, out, r, pages::Home(SamplePages()), kCdn);
    }
    auto lines = logs.With("ERROR error while rendering component ");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The context's own description is the last field of the line, right before the newline.
    EXPECT_NE(lines[0].find(c.err + " ctx=\"" + ctx.String() + "\"\n"), std::string::npos)
        << lines[0];
    // By the time rendering fails, part of the body may have been sent, so the failure is seen in
    // the log and not in a status.
    for (const Recorder::Call& call : out.calls) EXPECT_NE(call.kind, "WriteHeader") << c.name;
  }
}

}  // namespace
}  // namespace morgenfeld::web
