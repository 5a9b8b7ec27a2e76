// The whole binary over Apache WebDAV with a cache that stops answering: frozen by SIGSTOP, then
// replaced by a listener that never answers, then by one that drips its answers; and a cache
// restarted under concurrent requests. The home page keeps answering with the same body at about
// the store's own pace, and the cache is used again once it is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_valkey.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The binary's deadline for one Valkey reply, and its back-off after a missed one.
constexpr milliseconds kDeadline = 200ms;
constexpr milliseconds kBackoff = 1000ms;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

struct Timed {
  ts::HttpResponse response;
  milliseconds took;
};

Timed timedGet(const SiteStack& site, const std::string& target) {
  auto start = Clock::now();
  ts::HttpResponse response = site.Get(target);
  return {response, since(start)};
}

class CacheStall : public ::testing::Test {
 protected:
  // The home page as the store gives it, and the longest of a few requests that found the cache
  // empty: each of them asks the store for everything.
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      site.redis()->Cli({"FLUSHALL"});
      Timed t = timedGet(site, "/en/");
      ASSERT_EQ(t.response.status, 200);
      body = t.response.body;
      uncached = std::max(uncached, t.took);
    }
  }

  // Whether the binary logged a cache hit after the first `from` bytes of its log.
  bool hitSince(size_t from) const {
    return site.Log().find(" DEBUG cache hit ", from) != std::string::npos;
  }

  // GET /en/ a few times over a little more than a back-off and its check: each answers 200 with
  // the page, the median within twice the uncached time. A single request on a busy machine may
  // take longer, but never as long as waiting on the cache twice would take; the first of a
  // stall may pay the deadline once.
  void expectPageAtStorePace(bool firstOfStall) {
    auto until = Clock::now() + kBackoff + 2 * kDeadline;
    bool first = firstOfStall;
    std::vector<milliseconds> took;
    do {
      Timed t = timedGet(site, "/en/");
      EXPECT_EQ(t.response.status, 200);
      EXPECT_EQ(t.response.body, body);
      milliseconds limit = 2 * uncached + kDeadline + (first ? kDeadline : 0ms);
      EXPECT_LE(t.took, limit) << (first ? "first request" : "later request");
      if (!first) took.push_back(t.took);
      first = false;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    ASSERT_FALSE(took.empty());
    std::sort(took.begin(), took.end());
    EXPECT_LE(took[took.size() / 2], 2 * uncached);
  }

  SiteStack site;
  std::string body;
  milliseconds uncached{0};
};

TEST_F(CacheStall, FrozenSilentAndDrippingCacheLeaveThePageAtTheStoresPace) {
  ts::RedisServer& redis = *site.redis();
  ASSERT_EQ(site.Get("/en/").status, 200);  // the cache holds the page now

  redis.Pause();
  expectPageAtStorePace(true);

  redis.Stop();
  auto silent = std::make_unique<ts::FakeValkey>(
      ts::FakeValkey::Options{ts::FakeValkey::Mode::silent, 2000ms, redis.port()});
  expectPageAtStorePace(false);
  silent.reset();

  auto dripping = std::make_unique<ts::FakeValkey>(
      ts::FakeValkey::Options{ts::FakeValkey::Mode::drip, 2000ms, redis.port()});
  expectPageAtStorePace(false);
  dripping.reset();

  redis.Start();
  size_t resumed = site.Log().size();
  auto back = Clock::now();
  EXPECT_TRUE(ts::Eventually(
      [&] {
        EXPECT_EQ(site.Get("/en/").body, body);
        return hitSince(resumed);
      },
      10s));
  // About the back-off and its check, with room for a busy machine.
  EXPECT_LT(since(back), 2 * kBackoff + 2s);
}

TEST_F(CacheStall, CacheRestartedUnderConcurrentRequests) {
  ts::RedisServer& redis = *site.redis();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        Timed t = timedGet(site, "/en/");
        if (t.response.status != 200 || t.response.body != body) wrong.fetch_add(1);
        int64_t seen = longest.load();
        while (t.took.count() > seen && !longest.compare_exchange_weak(seen, t.took.count())) {
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  redis.Stop();
  std::this_thread::sleep_for(500ms);
  redis.Start();
  size_t restarted = site.Log().size();
  bool used = ts::Eventually([&] { return hitSince(restarted); }, 10s);
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_TRUE(used);
  EXPECT_EQ(wrong.load(), 0);
  // Four requests at once share the store, so each may take longer than one alone; what must
  // not show is a wait for the cache beyond its deadline.
  EXPECT_LE(longest.load(), (4 * uncached + kDeadline).count());
}

}  // namespace
}  // namespace morgenfeld::e2e
