/*
 * Drives the home and content page handlers through a router, with a fake page service behind
 * them, and compares their output with the same components rendered directly. A test builds a
 * Site, adjusts the fake's answers, sends a request with Serve, then checks the recorded response
 * and the calls the fake noted. Serve puts the path, language and translation service into the
 * request context itself, since nothing runs in front of the router here. Routing is judged by
 * which service call a request causes.
 */
#include "internal/handlers/handlehome/handlehome.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/components/translate/translate.h"
#include "internal/platform/html/html.h"
#include "internal/platform/log/log.h"
#include "internal/templer/templer.h"
#include "tests/support/recorder.h"
#include "web/pages/pages.h"

namespace morgenfeld::handlehome {

// The page catalogue fits the handlers' view of it.
template class pageServiceOf<page::Service>;

namespace {

namespace context = platform::context;
namespace errors = platform::errors;
namespace html = platform::html;
namespace http = platform::http;
namespace mlog = platform::log;
using testing::Recorder;

// A page service whose answers are set by the test; it records the identifiers asked for.
class FakePages : public pageService {
 public:
  std::vector<page::PageHeader> pages;
  page::Page content;
  errors::Error err;
  // Mutable, like asked, because the service methods are const and still have to note their calls.
  mutable int getPagesCalls = 0;
  mutable std::vector<std::string> asked;

  errors::Result<std::vector<page::PageHeader>> GetPages(const context::Context&) const override {
    ++getPagesCalls;
    // A set error wins over the prepared answer, and the call has already been counted by then.
    if (err) return err;
    return pages;
  }
  errors::Result<page::Page> GetPage(const context::Context&,
                                     const std::string& uid) const override {
    // Noted before the error check, so a failing lookup shows up in asked too.
    asked.push_back(uid);
    if (err) return err;
    return content;
  }
};

// The request context holds a pointer to this object, so it has to outlive the requests; a
// function-local static does.
const translate::Service& Translations() {
  static const translate::Service svc = translate::New();
  return svc;
}

// Router, handlers and fake for one test. The fake is shared with the handlers, so a test may
// still change its answers after construction.
struct Site {
  std::shared_ptr<FakePages> pages = std::make_shared<FakePages>();
  http::ServeMux mux;

  Site() {
    pages->pages = {{"abc", "A & B", "cover"}};
    pages->content.UID = "abc";
    pages->content.Title = "This is my page Title";
    pages->content.Content = "<p>body</p>";
    // The first address is the prefix of the script source checked below; the second is the one
    // ContentPage receives.
    New(mux, pages, {"http://cdn.test", "http://placeholder.test"});
  }

  // Serves one request for `path` (already without its language prefix) as htmx sends it, or as
  // a browser does for a whole document.
  Recorder Serve(const std::string& method, const std::string& path, bool htmx = true) {
    http::Request r;
    r.method = method;
    // The path is set directly, without parsing a target, so "/a b" reaches the router with its
    // space as it is.
    r.url->path = path;
    r.target = path;
    r.proto = "HTTP/1.1";
    if (htmx) r.header.Add("HX-Request", "true");
    // The context path keeps the "/de" prefix that the URL path lacks: for "/abc" it is "/de/abc".
    r.ctx = context::Context::Background()
                .WithValue(templer::pathKey, "/de" + path)
                .WithValue(translate::contextKey{"translationService"}, &Translations())
                .WithValue(translate::contextKey{"language"}, std::string("de"));
    Recorder out;
    mux.ServeHTTP(out, r);
    return out;
  }
};

// Renders a component with a bare background context, giving the body expected for an htmx
// request. EXPECT is used because ASSERT cannot return from a function that yields a value.
std::string Fragment(const html::Component& c) {
  Recorder out;
  context::Context ctx = context::Context::Background();
  EXPECT_FALSE(html::Render(c, {ctx}, out));
  return out.body();
}

TEST(Handlers, RenderThePagesOfTheService) {
  Site site;
  Recorder home = site.Serve("GET", "/");
  EXPECT_EQ(home.status(), 200);
  EXPECT_EQ(home.body(), Fragment(web::pages::Home(site.pages->pages)));

  Recorder page = site.Serve("GET", "/abc");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body(),
            Fragment(web::pages::ContentPage(site.pages->content, "http://placeholder.test")));
  // Checked before the loop below, which asks for "abc" again and would add a second entry.
  EXPECT_EQ(site.pages->asked, std::vector<std::string>{"abc"});

  for (const std::string path : {"/", "/abc"}) {
    std::string document = site.Serve("GET", path, false).body();
    EXPECT_NE(document.find(R"(<script src="http://cdn.test/npm/htmx-ext-preload@2.1.2")"),
              std::string::npos)
        << path;
  }
}

TEST(Handlers, AnswerEveryServiceFailureWith500AndNothingElse) {
  struct Case {
    std::string path;
    errors::Error err;
  } cases[] = {
      {"/", errors::New("store unreachable")},
      {"/abc", page::ErrNotFound},
      {"/abc", errors::Wrap("mal formed input: no matches for title", errors::New("x"))},
  };
  for (const Case& c : cases) {
    Site site;
    site.pages->err = c.err;
    std::vector<std::string> lines;
    // The sink refers to the local lines, so it has to be reset before they go out of scope at the
    // end of this round.
    mlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    Recorder out = site.Serve("GET", c.path);
    mlog::SetSink({});
    // The whole trace is compared, so a body write or a second status would fail here as well.
    EXPECT_EQ(out.trace(), "WriteHeader(500)") << c.path;
    EXPECT_EQ(out.body(), "") << c.path;
    EXPECT_TRUE(lines.empty()) << c.path << ": " << (lines.empty() ? "" : lines[0]);
  }
}

// Counts service calls instead of reading the status: "/" must call GetPages once, "/abc" must
// call GetPage with "abc", and "/abc/", "/abc/def" and the POST requests must reach neither.
TEST(Handlers, RoutesOnlyTheHomeAndSingleSegmentPaths) {
  struct Case {
    std::string method, path;
    bool home;
    std::vector<std::string> asked;
  } cases[] = {
      {"GET", "/", true, {}},          {"HEAD", "/", true, {}},
      {"GET", "/abc", false, {"abc"}}, {"HEAD", "/abc", false, {"abc"}},
      {"GET", "/a b", false, {"a b"}}, {"GET", "/abc/", false, {}},
      {"GET", "/abc/def", false, {}},  {"POST", "/", false, {}},
      {"POST", "/abc", false, {}},
  };
  for (const Case& c : cases) {
    Site site;
    site.Serve(c.method, c.path);
    EXPECT_EQ(site.pages->getPagesCalls, c.home ? 1 : 0) << c.method << " " << c.path;
    EXPECT_EQ(site.pages->asked, c.asked) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace morgenfeld::handlehome
