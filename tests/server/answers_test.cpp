/*
 * Runs requests through the middleware that keeps finished answers in memory, and tests that
 * memory on its own at the end. In most tests the chain is the answers middleware outside, the
 * delivery layer inside it, and a small page at the core that counts its runs in `made`. Comparing
 * `made` with the number of requests tells whether an answer was kept or made again. site() takes
 * the memory, the version source and the metrics as they are when it is called, so a test that
 * replaces the memory must do so first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/delivery/delivery.h"
#include "internal/server/answers.h"
#include "tests/support/recording_writer.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace server = morgenfeld::server;
using morgenfeld::testing::RecordingWriter;

// The version of the site's content as a test sets it.
class settableChanges final : public morgenfeld::filesystem::Changes {
 public:
  uint64_t Version() const override { return version.load(); }
  void Changed() const override { version.fetch_add(1); }
  // Mutable because the interface declares Changed() const. It starts at 1, as version 0 means
  // that the state of the content is unknown and nothing may be kept.
  mutable std::atomic<uint64_t> version{1};
};

struct Answer {
  int status;
  http::Header fields;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so the memory, the version and `made` start
// afresh.
class AnswersTest : public ::testing::Test {
 protected:
  // A page of `status` whose body names how often the site was asked, through the delivery
  // layer, so that it carries a tag and a coding as the content site's pages do.
  http::Handler site(int status = 200, std::string cacheControl = "public, max-age=45") {
    // Captures the fixture by `this`, so the handler must not be used after its test has ended.
    http::Handler page = [this, status, cacheControl](http::ResponseWriter& w,
                                                      const http::Request& r) {
      ++made;
      w.header().Set("Cache-Control", cacheControl);
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(status);
      // The two forms differ in their text, so a fragment given out in place of a document would
      // show when bodies are compared.
      const std::string form = r.header.Get("HX-Request") == "true" ? "fragment" : "document";
      (void)w.Write("<p>" + form + " " + std::string(2000, 'x') + "</p>");
    };
    http::delivery::DeliveryOptions options;
    options.compressErrors = true;
    // The answers middleware wraps the delivery layer, so it receives answers that already carry
    // their tag and coding, and a kept one is sent without running either the layer or the page.
    return server::answersMiddleware(answersOptions())(
        http::delivery::deliveryMiddleware(options)(std::move(page)));
  }

  static Answer get(const http::Handler& h, std::string target,
                    std::vector<std::pair<std::string, std::string>> fields = {},
                    std::string method = "GET") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t query = target.find('?');
    // Without a "?" `query` is npos and substr takes the whole target. "/de/kueste?x=1" gives the
    // path "/de/kueste" and the raw query "x=1".
    r.url->path = target.substr(0, query);
    if (query != std::string::npos) r.url->rawQuery = target.substr(query + 1);
    for (const auto& [name, value] : fields) r.header.Add(name, value);
    RecordingWriter w;
    h(w, r);
    return {w.status(), w.headers(), w.body()};
  }

  server::AnswersOptions answersOptions() const {
    server::AnswersOptions o;
    o.memory = memory;
    o.changes = changes;
    o.routes = routes;
    return o;
  }

  std::shared_ptr<server::AnswerMemory> memory = std::make_shared<server::AnswerMemory>(1 << 20);
  std::shared_ptr<settableChanges> changes = std::make_shared<settableChanges>();
  std::shared_ptr<server::RequestMetrics> routes = std::make_shared<server::RequestMetrics>();
  // A plain int is enough, as get() runs the whole chain on the test's own thread.
  int made = 0;
};

std::string field(const Answer& a, std::string_view name) { return a.fields.Get(name); }

TEST_F(AnswersTest, AnswersAgainFromMemoryUntilTheSiteChanges) {
  const http::Handler h = site();
  const Answer first = get(h, "/de/kueste");
  const Answer again = get(h, "/de/kueste");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(field(again, "ETag"), field(first, "ETag"));
  EXPECT_FALSE(field(first, "ETag").empty());
  EXPECT_EQ(field(again, "Content-Length"), std::to_string(first.body.size()));
  // HEAD is served from the answer that a GET left behind, so the page does not run again.
  const Answer head = get(h, "/de/kueste", {}, "HEAD");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(field(head, "ETag"), field(first, "ETag"));

  // Moves the version from 1 to 2, so the answer kept under 1 no longer counts, although the page
  // would come out the same.
  changes->Changed();
  EXPECT_EQ(get(h, "/de/kueste").body, first.body);
  EXPECT_EQ(made, 2);
  // In order: a miss, a hit, a hit for HEAD, and a miss after the change.
  EXPECT_EQ(memory->Hits(), 2u);
  EXPECT_EQ(memory->Misses(), 2u);
}

TEST_F(AnswersTest, KeepsEachFormAndCodingApart) {
  const http::Handler h = site();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* encoding;
  } cases[] = {
      {"document", {}, ""},
      {"fragment", {{"HX-Request", "true"}}, ""},
      {"history restore", {{"HX-Request", "true"}, {"HX-History-Restore-Request", "true"}}, ""},
      {"br document", {{"Accept-Encoding", "br, gzip"}}, "br"},
      {"gzip fragment", {{"HX-Request", "true"}, {"Accept-Encoding", "gzip"}}, "gzip"},
  };
  std::vector<Answer> first;
  for (const Case& c : cases) first.push_back(get(h, "/de/", c.fields));
  // A history restore is answered with the document, whose answer it shares.
  EXPECT_EQ(made, 4);
  EXPECT_EQ(first[2].body, first[0].body);
  // The second round must come wholly from memory: `made` stays at 4 while each case gets back its
  // own body, coding and tag.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Answer kept = get(h, "/de/", cases[i].fields);
    EXPECT_EQ(kept.body, first[i].body);
    EXPECT_EQ(field(kept, "Content-Encoding"), cases[i].encoding);
    EXPECT_EQ(field(kept, "ETag"), field(first[i], "ETag"));
    EXPECT_FALSE(field(kept, "ETag").empty());
  }
  EXPECT_EQ(made, 4);
}

TEST_F(AnswersTest, AnswersATagTheClientHoldsWithNotModified) {
  const http::Handler h = site();
  const Answer first = get(h, "/en/kueste", {{"Accept-Encoding", "br"}});
  const std::string tag = field(first, "ETag");
  ASSERT_FALSE(tag.empty());
  // Made afresh or kept, the answer to a tag the client holds is the same 304.
  changes->Changed();
  // After the change the first of these requests runs the page and the second finds what it left,
  // so `made` ends at 2. The text does not depend on the version, so the new answer has the tag
  // the client holds.
  const Answer made304 = get(h, "/en/kueste", {{"Accept-Encoding", "br"}, {"If-None-Match", tag}});
  const Answer kept304 = get(h, "/en/kueste", {{"Accept-Encoding", "br"}, {"If-None-Match", tag}});
  EXPECT_EQ(made, 2);
  for (const Answer& a : {made304, kept304}) {
    EXPECT_EQ(a.status, 304);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(field(a, "ETag"), tag);
    // With no body there is no coding or type to tell, but the tag and the caching rule still go
    // out.
    EXPECT_EQ(field(a, "Content-Encoding"), "");
    EXPECT_EQ(field(a, "Content-Type"), "");
    EXPECT_EQ(field(a, "Cache-Control"), "public, max-age=45");
  }
  // A tag that does not match brings the full body, even after requests that were answered with
  // 304.
  const Answer other =
      get(h, "/en/kueste", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\""}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, first.body);
}

// Each row asks for the same target twice, so the page runs once if its answer was kept and twice
// if not. A 404 may be kept, while no-store rules out even a 200, and a query, an image path, a
// path without a language or an unknown version does so too.
TEST_F(AnswersTest, KeepsOnlyWhatMayBeKept) {
  struct Case {
    const char* name;
    int status;
    const char* cacheControl;
    const char* target;
    uint64_t version;
    bool kept;
  } cases[] = {
      {"page", 200, "public, max-age=45", "/de/kueste", 1, true},
      {"home", 200, "public, max-age=45", "/en/", 1, true},
      {"feed", 200, "public, max-age=45", "/feed.xml", 1, true},
      {"missing page", 404, "public, max-age=45", "/de/nichts", 1, true},
      {"store failure", 500, "no-store", "/de/kueste", 1, false},
      {"not stored", 200, "no-store", "/de/kueste", 1, false},
      {"query", 200, "public, max-age=45", "/de/kueste?x=1", 1, false},
      {"image", 200, "public, max-age=45", "/de/images/a.jpg", 1, false},
      {"no language", 200, "public, max-age=45", "/kueste", 1, false},
      {"nobody can tell", 200, "public, max-age=45", "/de/kueste", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share the target "/de/kueste", so with the old memory a row could be served the
    // answer of an earlier one. This has to come before site(), which hands the pointer on.
    memory = std::make_shared<server::AnswerMemory>(1 << 20);
    changes->version = c.version;
    made = 0;
    const http::Handler h = site(c.status, c.cacheControl);
    const Answer first = get(h, c.target);
    const Answer second = get(h, c.target);
    EXPECT_EQ(made, c.kept ? 1 : 2);
    EXPECT_EQ(second.status, c.status);
    EXPECT_EQ(second.body, first.body);
  }
}

TEST_F(AnswersTest, KeepsNothingMadeWhileTheStoreFailed) {
  uint64_t failures = 0;
  http::Handler page = [&](http::ResponseWriter& w, const http::Request&) {
    ++made;
    // One image of the page could not be had: the page goes out without it.
    if (made == 1) ++failures;
    // This chain has no delivery layer to add a tag, so the page sets one itself.
    w.header().Set("ETag", "\"t\"");
    (void)w.Write("<p>page</p>");
  };
  server::AnswersOptions failing = answersOptions();
  // The middleware can read the count before and after a page is made; a rise in between means
  // that the page may lack something.
  failing.storeFailures = [&] { return failures; };
  const http::Handler h = server::answersMiddleware(failing)(page);
  // The first run raises the count from 0 to 1 and is not kept, although it answered normally. The
  // second leaves it at 1 and is kept, and the third request is served from memory.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(h, "/de/kueste").body, "<p>page</p>");
  EXPECT_EQ(made, 2) << "made again after the failure, then kept";
}

// The flush asks for the first part to go out before the second exists. Such an answer must arrive
// whole and in order but is not kept, so both requests run the page.
TEST_F(AnswersTest, PassesStreamedAnswersOn) {
  http::Handler streamed = [this](http::ResponseWriter& w, const http::Request&) {
    ++made;
    (void)w.Write("<p>one</p>");
    (void)w.Flush();
    (void)w.Write("<p>two</p>");
  };
  const http::Handler h = server::answersMiddleware(answersOptions())(streamed);
  EXPECT_EQ(get(h, "/de/lang").body, "<p>one</p><p>two</p>");
  EXPECT_EQ(get(h, "/de/lang").body, "<p>one</p><p>two</p>");
  EXPECT_EQ(made, 2);
}

TEST(AnswerMemory, DropsTheLeastRecentlyUsedPastItsBound) {
  namespace codec = morgenfeld::platform::codec;
  // All answers are of equal size and differ in their version alone, so `room` can be worked out
  // from one of them.
  auto answer = [](uint64_t version) {
    auto a = std::make_shared<server::KeptAnswer>();
    a->full =
        std::make_shared<const http::PreparedAnswer>(200, http::Header{}, std::string(1000, 'x'));
    a->version = version;
    return a;
  };
  // One part, with room for three answers (and their keys and bookkeeping) but not four.
  const size_t room = 3 * (answer(1)->Bytes() + 200);
  server::AnswerMemory memory(room, 1);
  const codec::Time at = codec::Now();
  // The clock stands still, so no entry can expire merely because the test runs slowly.
  const std::function<codec::Time()> now = [at] { return at; };
  for (const char* key : {"a", "b", "c"}) memory.Keep(key, answer(1));
  // Finding "a" makes it the most recently used, which leaves "b" as the oldest when "d" needs
  // room.
  ASSERT_NE(memory.Find("a", 1, now), nullptr);
  memory.Keep("d", answer(1));
  EXPECT_EQ(memory.Find("b", 1, now), nullptr);
  for (const char* key : {"a", "c", "d"}) EXPECT_NE(memory.Find(key, 1, now), nullptr) << key;
  EXPECT_EQ(memory.Evictions(), 1u);
  EXPECT_LE(memory.Bytes(), room);

  // Answers of another version are dead, and go first when the next one is kept.
  EXPECT_EQ(memory.Find("a", 2, now), nullptr);
  // Of the four answers kept so far "b" was evicted, so "a", "c" and "d" are the three that the
  // new version invalidates. They are counted apart from evictions, and "e" is left alone.
  memory.Keep("e", answer(2));
  EXPECT_EQ(memory.Entries(), 1u);
  EXPECT_EQ(memory.Invalidations(), 3u);

  auto until = answer(2);
  // An answer is good before `until` but not at it: here `until` equals the current time, and the
  // answer is not found although its version matches.
  until->until = at;
  memory.Keep("f", until);
  EXPECT_EQ(memory.Find("f", 2, now), nullptr);
}

}  // namespace
