// The cache's refresh period against real Redis and Apache: an edit in the store reaches the
// home page once a refresh pass has seen it, and not before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEditedTitle = "Küste im Sturm";

// Starts a content site with `env`, views the German home page so that the cache holds it, and
// edits the title line of the coast page in the store. Returns how long the new title took to
// show on the home page, or `limit` when it did not show by then.
Clock::duration TitleShowsAfter(std::map<std::string, std::string> env, Clock::duration limit) {
  SiteOptions options;
  options.env = std::move(env);
  options.env["SITE_MODE"] = "content";
  SiteStack site(options);
  const testsupport::HttpResponse before = site.Get("/de/");
  EXPECT_EQ(before.status, 200);
  EXPECT_NE(before.body.find("Küste"), std::string::npos);
  EXPECT_EQ(before.body.find(kEditedTitle), std::string::npos);
  std::string text = SampleFile("kueste/index.md");
  text.replace(0, text.find('\n'), std::string("# ") + kEditedTitle);
  site.webdav().Put("kueste/index.md", text);
  const Clock::time_point edited = Clock::now();
  while (Clock::now() - edited < limit) {
    const testsupport::HttpResponse now = site.Get("/de/");
    EXPECT_EQ(now.status, 200);
    if (now.body.find(kEditedTitle) != std::string::npos) return Clock::now() - edited;
    std::this_thread::sleep_for(100ms);
  }
  return limit;
}

TEST(RefreshPeriod, AnEditedTitleShowsOnTheHomePageWithinThreeSeconds) {
  EXPECT_LT(TitleShowsAfter({{"REFRESH_PERIOD", "1s"}}, 5s), 3s);
}

TEST(RefreshPeriod, WithTheDefaultPeriodTheCachedTitleStays) {
  EXPECT_EQ(TitleShowsAfter({}, 3s), Clock::duration(3s));
}

}  // namespace
}  // namespace morgenfeld::e2e
