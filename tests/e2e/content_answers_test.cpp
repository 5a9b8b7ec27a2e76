// The answers content mode keeps in memory, over the real binary, a real Redis and a real Apache
// store: they are the very answers the site makes without them, they cost Valkey nothing, and
// whatever changes the site (an edit on any instance's watch, a flush, a lost or frozen Valkey)
// drops them on every instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

// Options of a content site with the admin listener on `adminPort`.
SiteOptions contentSite(int adminPort, std::map<std::string, std::string> env = {}) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"},
                 {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                 {"LOG_LEVEL", "info"}};
  for (auto& [k, v] : env) options.env[k] = v;
  return options;
}

// An answer as a client sees it, without the Date that differs from second to second.
std::string Seen(const ts::HttpResponse& r) {
  std::string seen = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) {
    if (name != "Date") seen += name + ": " + value + "\n";
  }
  return seen + "\n" + r.body;
}

// The calls of `command` Redis counted since its statistics were last reset.
int64_t Calls(ts::RedisServer& redis, const std::string& command) {
  const std::string stats = redis.Cli({"INFO", "commandstats"});
  std::smatch m;
  if (!std::regex_search(stats, m, std::regex("cmdstat_" + command + ":calls=([0-9]+)"))) return 0;
  return std::stoll(m[1]);
}

// The time until `done` holds, asked every 5 ms, or `limit` when it does not within it.
Clock::duration Until(Clock::duration limit, const std::function<bool()>& done) {
  const auto start = Clock::now();
  while (!done() && Clock::now() - start < limit) std::this_thread::sleep_for(5ms);
  return Clock::now() - start;
}

bool Shows(int port, const std::string& target, const std::string& text) {
  return ts::Request(port, "GET", target, {}).body.find(text) != std::string::npos;
}

TEST(ContentAnswers, KeptAnswersAreTheOnesMadeAfreshAndCostValkeyNoGet) {
  const int admin = ts::FreePort();
  // No watch pass during the count: it reads Valkey by design.
  SiteStack site(contentSite(admin, {{"WATCH_PERIOD", "1h"}}));
  const int fresh = site.AddInstance({{"ANSWER_MEMORY", "0"}, {"ADMIN_ADDR", ""}});
  const std::vector<std::vector<std::string>> forms = {
      {},
      {"Accept-Encoding: br, gzip"},
      {"Accept-Encoding: gzip"},
      {"HX-Request: true"},
      {"HX-Request: true", "Accept-Encoding: br"},
      {"HX-Request: true", "HX-History-Restore-Request: true"},
  };
  for (const char* target :
       {"/de/", "/en/", "/de/kueste", "/en/kueste", "/de/nichts", "/sitemap.xml", "/feed.xml"}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(target) + " " + (form.empty() ? "" : form.back()));
      const ts::HttpResponse made = site.Get(target, form);
      const ts::HttpResponse kept = site.Get(target, form);
      ASSERT_EQ(Seen(kept), Seen(made));
      EXPECT_EQ(Seen(kept), Seen(ts::Request(fresh, "GET", target, form)));
      EXPECT_EQ(Seen(site.Request("HEAD", target, form)),
                Seen(ts::Request(fresh, "HEAD", target, form)));
      if (made.status != 200) continue;
      std::vector<std::string> holding = form;
      holding.push_back("If-None-Match: " + made.Header("ETag"));
      EXPECT_EQ(Seen(site.Get(target, holding)), Seen(ts::Request(fresh, "GET", target, holding)));
    }
  }
  EXPECT_GT(AdminMetric(admin, "morgenfeld_answers_hits_total"), 0);

  site.redis()->Cli({"CONFIG", "RESETSTAT"});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(site.Get(i % 2 == 0 ? "/de/" : "/de/kueste", {"Accept-Encoding: br"}).status, 200);
  }
  EXPECT_EQ(Calls(*site.redis(), "get"), 0);
  EXPECT_EQ(Calls(*site.redis(), "hget"), 0);
}

TEST(ContentAnswers, AnEditReachesTheKeptAnswersOfEveryInstance) {
  const int admin = ts::FreePort();
  SiteStack site(contentSite(admin, {{"WATCH_PERIOD", "1s"}}));
  const int other = site.AddInstance({{"ADMIN_ADDR", ""}});
  std::string text = SampleFile("kueste/index.md");
  for (int edit = 1; edit <= 3; ++edit) {
    for (int port : {site.port(), other}) {
      for (int i = 0; i < 2; ++i) ASSERT_EQ(ts::Request(port, "GET", "/de/kueste", {}).status, 200);
    }
    const std::string word = "Brandung" + std::to_string(edit);
    text.replace(0, text.find('\n'), "# Küste " + word);
    site.webdav().Put("kueste/index.md", text);
    // One watch period for a pass to find it, one more for the pass already under way.
    for (int port : {site.port(), other}) {
      EXPECT_LT(Until(3s, [&] { return Shows(port, "/de/kueste", word); }), 3s)
          << "edit " << edit << " on the instance of port " << port;
    }
  }
  EXPECT_GT(AdminMetric(admin, "morgenfeld_answers_invalidations_total"), 0);
}

TEST(ContentAnswers, AFlushFromOutsideOrFromTheAdminDropsThem) {
  const int admin = ts::FreePort();
  // The watch would find the edits too; it must not, for the flush to show.
  SiteStack site(contentSite(admin, {{"WATCH_PERIOD", "1h"}}));
  std::string text = SampleFile("kueste/index.md");
  struct Case {
    const char* name;
    std::function<void()> flush;
  } cases[] = {
      {"FLUSHALL", [&] { site.redis()->Cli({"FLUSHALL"}); }},
      {"admin flush",
       [&] { ASSERT_EQ(ts::Request(admin, "POST", "/cache/flush", {}).status, 200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(site.Get("/de/kueste").status, 200);
    const std::string word = std::string("Gezeiten ") + c.name;
    text.replace(0, text.find('\n'), "# " + word);
    site.webdav().Put("kueste/index.md", text);
    EXPECT_FALSE(Shows(site.port(), "/de/kueste", word)) << "kept until something says so";
    c.flush();
    EXPECT_LT(Until(1s, [&] { return Shows(site.port(), "/de/kueste", word); }), 1s);
  }
}

TEST(ContentAnswers, ALostOrFrozenValkeyDropsThemAndPagesComeFromTheStore) {
  const int admin = ts::FreePort();
  // The watch finds an edit once Valkey is back; while it is away, it cannot.
  SiteStack site(contentSite(admin, {{"WATCH_PERIOD", "2s"}}));
  std::string text = SampleFile("kueste/index.md");
  ts::RedisServer& redis = *site.redis();
  struct Case {
    const char* name;
    std::function<void()> lose;
    std::function<void()> restore;
  } cases[] = {
      {"restart", [&] { redis.Stop(); }, [&] { redis.Start(); }},
      {"SIGSTOP", [&] { redis.Pause(); }, [&] { redis.Resume(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(site.Get("/de/kueste").status, 200);
    const std::string word = std::string("Ebbe ") + c.name;
    text.replace(0, text.find('\n'), "# " + word);
    c.lose();
    site.webdav().Put("kueste/index.md", text);
    EXPECT_LT(Until(3s, [&] { return Shows(site.port(), "/de/kueste", word); }), 3s);
    for (const char* target : {"/de/", "/de/kueste", "/en/kueste", "/feed.xml"}) {
      EXPECT_EQ(site.Get(target).status, 200) << target << " while Valkey is away";
    }
    c.restore();
    // Once it is back, the answers are kept again.
    const double hits = AdminMetric(admin, "morgenfeld_answers_hits_total");
    EXPECT_TRUE(ts::Eventually(
        [&] {
          site.Get("/de/kueste");
          return AdminMetric(admin, "morgenfeld_answers_hits_total") > hits;
        },
        10s));
    EXPECT_TRUE(ts::Eventually([&] { return Shows(site.port(), "/de/kueste", word); }, 10s));
  }
}

TEST(ContentAnswers, TheMemoryBoundHoldsUnderTwoThousandPages) {
  const int admin = ts::FreePort();
  SiteOptions options = contentSite(admin, {{"WATCH_PERIOD", "1h"}, {"ANSWER_MEMORY", "1MiB"}});
  options.sampleContent = false;
  SiteStack site(options);
  constexpr int kPages = 2000;
  for (int i = 0; i < kPages; ++i) {
    site.webdav().Put("seite" + std::to_string(i) + "/index.md",
                      "# Seite " + std::to_string(i) + "\n\n" + std::string(600, 'w') + "\n");
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPages; i += round + 1) {
      const ts::HttpResponse page = site.Get("/de/seite" + std::to_string(i));
      ASSERT_EQ(page.status, 200) << i;
      ASSERT_NE(page.body.find("Seite " + std::to_string(i) + "<"), std::string::npos) << i;
    }
  }
  EXPECT_GT(AdminMetric(admin, "morgenfeld_answers_evictions_total"), 0);
  EXPECT_LE(AdminMetric(admin, "morgenfeld_answers_bytes"), 1 << 20);
  EXPECT_GT(AdminMetric(admin, "morgenfeld_answers_entries"), 100);
}

}  // namespace
}  // namespace morgenfeld::e2e
