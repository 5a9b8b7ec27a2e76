/*
 * Sends hand-built requests through the language layer and checks the answer, the rewritten path,
 * the values recorded in the context and the log lines. Serve runs a request through one
 * process-wide layer whose inner handler copies what it sees to wherever the global `seen` points,
 * so requests must run one at a time. The accessor tests take a context from such a run, or a bare
 * one to reach the fallbacks. LogCapture takes over the process-wide log sink for a scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/components/translate/translate.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "tests/support/recording_writer.h"

namespace morgenfeld::translate {
namespace {

namespace http = platform::http;
namespace mlog = platform::log;
using platform::context::Context;
using testing::RecordingWriter;

http::Request MakeRequest(const std::string& method, const std::string& path,
                          const std::string& rawQuery = "",
                          const std::string& acceptLanguage = "") {
  http::Request r;
  r.method = method;
  r.url->path = path;
  r.url->rawQuery = rawQuery;
  r.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  r.proto = "HTTP/1.1";
  // An empty argument stands for a request without the header, not for one with an empty value.
  if (!acceptLanguage.empty()) r.header.Add("Accept-Language", acceptLanguage);
  return r;
}

// What the inner handler saw of one request.
struct Seen {
  // Stays false when the layer answers by itself, as it does for a redirect.
  bool called = false;
  std::string path;
  std::string rawQuery;
  std::string language;
  Context ctx = Context::Background();
};

struct Outcome {
  Seen seen;
  RecordingWriter w;
  std::string outerPath;  // the URL record's path as the outer layer sees it afterwards
};

// The layer lives as long as the test process, as in the server, so the service it records in a
// context stays valid after the request.
Seen* seen = nullptr;
const http::Handler& Layer() {
  // Built on the first call and then reused, so the inner handler cannot capture a particular
  // Outcome and has to go through the global.
  static const http::Handler layer =
      New().Middleware([](http::ResponseWriter&, const http::Request& in) {
        *seen = {true, in.url->path, in.url->rawQuery, Language(in.ctx), in.ctx};
      });
  return layer;
}

Outcome Serve(const http::Request& r) {
  Outcome out;
  // Must be set before the layer runs, since the inner handler writes through it unchecked; it is
  // cleared afterwards so that it does not keep pointing at a local.
  seen = &out.seen;
  Layer()(out.w, r);
  seen = nullptr;
  // `r` is const, but its URL record is reached through `->` and can still be rewritten:
  // "/en/foo/bar/" reads back here as "/foo/bar".
  out.outerPath = r.url->path;
  return out;
}

// The path needs a supported prefix: otherwise the layer redirects and this returns the untouched
// background context.
Context ContextOf(const std::string& path) { return Serve(MakeRequest("GET", path)).seen.ctx; }

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    mlog::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Runs before `lines` is destroyed, so the sink never writes to a dead vector. An earlier sink
  // is not restored, so captures must not be nested.
  ~LogCapture() { mlog::SetSink({}); }
  std::vector<std::string> lines;
};

TEST(LanguageLayer, RedirectsRequestsWithoutASupportedPrefix) {
  struct Case {
    std::string method;
    std::string path;
    std::string rawQuery;
    std::string acceptLanguage;
    std::string location;
  };
  // Prefixes are case-sensitive: "/EN/foo" counts as unprefixed and goes to "/de/EN/foo". The
  // length 4 keeps the NUL byte and what follows it in the string, and the literal is split after
  // \x9f because the "e" would otherwise be read as another hex digit.
  const Case cases[] = {
      {"GET", "/", "", "", "/de/"},
      {"GET", "/", "", "en-GB,en;q=0.9", "/en/"},
      {"GET", "/foo", "x=1&y=2", "", "/de/foo?x=1&y=2"},
      {"GET", "/foo/", "", "", "/de/foo/"},
      {"POST", "/foo", "", "", "/de/foo"},
      {"GET", "/EN/foo", "", "", "/de/EN/foo"},
      {"GET", "/fr/foo", "", "", "/de/fr/foo"},
      // The path goes on escaped: decoded, these bytes would change or break the address.
      {"GET", "/a?b", "", "", "/de/a%3Fb"},
      {"GET", "/a#b", "", "", "/de/a%23b"},
      {"GET", "/a b", "", "", "/de/a%20b"},
      {"GET", std::string("/a\0b", 4), "", "", "/de/a%00b"},
      {"GET", "/a\r\nSet-Cookie: x", "", "", "/de/a%0D%0ASet-Cookie:%20x"},
      {"GET",
       "/gr\xc3\xbc\xc3\x9f"
       "e",
       "", "", "/de/gr%C3%BC%C3%9Fe"},
  };
  for (const auto& c : cases) {
    Outcome out = Serve(MakeRequest(c.method, c.path, c.rawQuery, c.acceptLanguage));
    EXPECT_FALSE(out.seen.called) << c.path;
    EXPECT_EQ(out.w.status(), 302) << c.path;
    EXPECT_EQ(out.w.headers().Get("Location"), c.location) << c.path;
    // A redirect leaves the shared URL record as it was, unlike a stripped prefix.
    EXPECT_EQ(out.outerPath, c.path);
  }
  Outcome get = Serve(MakeRequest("GET", "/"));
  EXPECT_EQ(get.w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.w.body(), "<a href=\"/de/\">Found</a>.\n");
}

TEST(LanguageLayer, StripsThePrefixInPlaceAndRecordsTheLanguage) {
  struct Case {
    std::string path;
    std::string rawQuery;
    std::string seenPath;
    std::string language;
  };
  // One prefix is removed, so "/en/de/foo" keeps its "/de". Doubled and trailing slashes go too:
  // "//en//a//b" becomes "/a/b", while a bare "/de" becomes "/".
  const Case cases[] = {
      {"/de", "", "/", "de"},
      {"/de/", "", "/", "de"},
      {"/en/foo/bar/", "", "/foo/bar", "en"},
      {"/en/images/abc", "w=1", "/images/abc", "en"},
      {"/en/de/foo", "", "/de/foo", "en"},
      {"//en//a//b", "", "/a/b", "en"},
  };
  for (const auto& c : cases) {
    Outcome out = Serve(MakeRequest("GET", c.path, c.rawQuery));
    ASSERT_TRUE(out.seen.called) << c.path;
    EXPECT_EQ(out.seen.path, c.seenPath) << c.path;
    EXPECT_EQ(out.outerPath, c.seenPath) << "the rewrite is shared with outer layers";
    EXPECT_EQ(out.seen.language, c.language) << c.path;
    EXPECT_EQ(out.seen.rawQuery, c.rawQuery) << c.path;
    EXPECT_EQ(out.w.status(), 200);
    EXPECT_FALSE(out.w.headers().Has("Location"));
  }
}

TEST(LanguageLayer, FeedsTheContentRouterTheStrippedPath) {
  http::ServeMux mux;
  std::string uid;
  // The pattern has no language segment, so `uid` is filled only if the mux matches the stripped
  // path.
  mux.Handle("GET /images/{uid}",
             [&uid](http::ResponseWriter&, const http::Request& r) { uid = r.PathValue("uid"); });
  const Service service = New();
  http::Handler site = service.Middleware(mux.AsHandler());
  RecordingWriter w;
  site(w, MakeRequest("GET", "/en/images/abc", "w=1"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(uid, "abc");
}

TEST(DetectLanguage, TakesTheFirstSupportedTagOrBaseInHeaderOrder) {
  // Header order decides and q-values are ignored, so "en;q=0, de" gives "en". In the "fr-CH, fr,
  // en, de" row neither French tag is supported, so "en" wins. Case, an underscore or a space
  // before the semicolon spoils a match, and with no match the result is "de".
  const std::pair<std::string, std::string> cases[] = {
      {"", "de"},
      {"en-US,en;q=0.9,de;q=0.8", "en"},
      {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5", "en"},
      {"de-CH", "de"},
      {"en;q=0, de", "en"},
      {" en ", "en"},
      {"en ;q=0.5", "de"},
      {"EN", "de"},
      {"en_US", "de"},
      {"fr", "de"},
      {"*", "de"},
      {",,\t,en-Latn-GB", "en"},
  };
  const Service service = New();
  for (const auto& [header, language] : cases) {
    EXPECT_EQ(service.detectLanguage(header), language) << "[" << header << "]";
  }
}

TEST(Accessors, ReadTheValuesTheLayerRecorded) {
  const Context ctx = ContextOf("/de/foo");
  LogCapture quiet;
  EXPECT_EQ(Language(ctx), "de");
  EXPECT_THAT(SupportedLanguages(ctx), ::testing::UnorderedElementsAre("de", "en"));
  EXPECT_THAT(New().SupportedLanguages(), ::testing::UnorderedElementsAre("de", "en"));

  struct Case {
    std::optional<std::string> lang;  // nullopt: Path with the current language
    std::vector<std::string> elements;
    std::string result;
  };
  // A leading supported language is replaced, but just once: "de" with {"en", "en"} gives "de/en".
  // The rest is joined and cleaned, so "x", "..", "y" leaves "y". With an empty language nothing
  // is put in front, and a leading ".." stays unless the path is rooted.
  const Case cases[] = {
      {std::nullopt, {""}, "de"},
      {std::nullopt, {"/"}, "de"},
      {std::nullopt, {"/foo"}, "de/foo"},
      {std::nullopt, {}, "de"},
      {"en", {"de", "foo"}, "en/foo"},
      {"en", {"de", ""}, "en"},
      {"en", {"foo"}, "en/foo"},
      {"de", {"en", "en"}, "de/en"},
      {"en", {"a/./b//c/", "", "d"}, "en/a/b/c/d"},
      {"en", {"x", "..", "y"}, "en/y"},
      {"", {"", ""}, ""},
      {"", {"..", "a"}, "../a"},
      {"", {"/..", "a"}, "/a"},
      {"", {"."}, "."},
  };
  for (const auto& c : cases) {
    // An empty string still goes to PathForLang; only nullopt selects Path.
    std::string got = c.lang ? PathForLang(ctx, *c.lang, c.elements) : Path(ctx, c.elements);
    EXPECT_EQ(got, c.result) << (c.lang ? *c.lang : "Path") << " "
                             << ::testing::PrintToString(c.elements);
  }
}

TEST(Accessors, FallBackOutsideTheLayerAndSaySoInTheLog) {
  const Context bare = Context::Background();
  LogCapture logs;
  EXPECT_EQ(Language(bare), "");
  EXPECT_EQ(Path(bare, {"foo"}), "foo");
  EXPECT_TRUE(SupportedLanguages(bare).empty());
  // Without the service neither "en" is added nor "de" replaced; the elements are merely joined.
  EXPECT_EQ(PathForLang(bare, "en", {"de", "foo"}), "de/foo");

  std::vector<std::string> tails;
  // Drops everything up to the first space at or after index 11, so that the level comes first. If
  // there is none, npos + 1 wraps to 0 and the whole line is kept.
  for (const auto& line : logs.lines) tails.push_back(line.substr(line.find(' ', 11) + 1));
  // Order and count are both fixed: two lines each from Path and PathForLang, one from
  // SupportedLanguages and none from Language. A value containing a space is quoted.
  EXPECT_THAT(tails,
              ::testing::ElementsAre(
                  "INFO path for lang path=[foo]\n",
                  "ERROR could not extract translation service from context for translating path "
                  "ctx=context.Background path=[foo]\n",
                  "ERROR could not extract translation service from context for getting supported "
                  "languages\n",
                  "INFO path for lang path=\"[de foo]\"\n",
                  "ERROR could not extract translation service from context for translating path "
                  "ctx=context.Background path=\"[de foo]\"\n"));
}

}  // namespace
}  // namespace morgenfeld::translate
