// The content site's watch against real Redis and Apache: edits and removals in the store show
// within a few watch periods, and a store that is down leaves the site serving what it read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = 2s;

// Whether `done` holds within `limit`, asked every 100 ms.
bool Within(Clock::duration limit, const std::function<bool()>& done) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(ContentWatch, EditsAndRemovalsShowAndAStoreOutageLeavesTheCachedSite) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"WATCH_PERIOD", "2s"}};
  SiteStack site(options);
  for (const char* target : {"/de/", "/de/kueste", "/de/morgentau", "/de/bergsee"}) {
    ASSERT_EQ(site.Get(target).status, 200) << target;
  }

  std::string text = SampleFile("kueste/index.md");
  text.replace(0, text.find('\n'), "# Küste im Sturm");
  site.webdav().Put("kueste/index.md", text);
  site.webdav().Remove("morgentau");
  EXPECT_TRUE(Within(4 * kPeriod, [&] {
    return site.Get("/de/kueste").body.find("Küste im Sturm") != std::string::npos;
  }));
  EXPECT_TRUE(Within(4 * kPeriod, [&] { return site.Get("/de/morgentau").status == 404; }));
  EXPECT_EQ(site.Get("/de/").body.find("Morgentau"), std::string::npos);

  site.webdav().Stop();
  const auto stopped = Clock::now();
  while (Clock::now() - stopped < 6 * kPeriod) {
    for (const char* target : {"/de/", "/de/kueste", "/de/bergsee"}) {
      ASSERT_EQ(site.Get(target).status, 200) << target << " while the store is down";
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(site.Get("/de/kueste").body.find("Küste im Sturm"), std::string::npos);
  site.webdav().Start();
  site.webdav().Remove("bergsee");
  EXPECT_TRUE(Within(4 * kPeriod, [&] { return site.Get("/de/bergsee").status == 404; }))
      << "the watch goes on once the store is back";
}

}  // namespace
}  // namespace morgenfeld::e2e
