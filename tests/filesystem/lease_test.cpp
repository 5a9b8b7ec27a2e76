#include "internal/filesystem/lease.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/filesystem/cache.h"
#include "internal/platform/task/task.h"
#include "tests/support/cache_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RedisServer;
using State = LeaseTake::State;
using Clock = std::chrono::steady_clock;

const std::string key(refreshLeaseKey);

TEST(LeaseHoldTest, PeriodLessATenthAtMostOneSecond) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::milliseconds>> cases{
      {200ms, 180ms}, {2s, 1800ms}, {10s, 9s}, {60s, 59s}, {1ns, 1ms}};
  for (const auto& [period, hold] : cases) EXPECT_EQ(LeaseHoldOf(period), hold) << period.count();
}

class LeaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<const valkeyClient> client() {
    return std::make_shared<scriptedClient>(dial(redis.addr()), nullptr);
  }
  std::string holder() { return redis.Cli({"GET", key}); }

  RedisServer redis;
};

TEST_F(LeaseTest, OnlyTheHolderRenewsOrReleases) {
  const Lease a(client(), key, "a");
  const Lease b(client(), key, "b");
  EXPECT_TRUE(std::regex_match(a.token(), std::regex("a:[0-9a-f]{16}")));
  EXPECT_NE(Lease(client(), key, "a").token(), a.token());
  EXPECT_EQ(InstanceOfToken("host:42:00ff00ff00ff00ff"), "host:42");

  EXPECT_EQ(a.Take(150ms).state, State::Taken);
  const LeaseTake second = b.Take(10s);
  EXPECT_EQ(second.state, State::Held);
  EXPECT_EQ(second.holder, a.token());
  EXPECT_FALSE(*b.Renew(10s));
  EXPECT_FALSE(*b.Release());  // never taken: nothing sent
  EXPECT_EQ(holder(), a.token());

  // Expiry frees it; the former holder's token no longer renews or releases.
  EXPECT_TRUE(Eventually([&] { return b.Take(10s).state == State::Taken; }, 5s));
  EXPECT_FALSE(*a.Renew(10s));
  EXPECT_FALSE(*a.Release());
  EXPECT_EQ(holder(), b.token());

  // Its holder takes it again before it ran out, for a full hold from then.
  EXPECT_EQ(b.Take(20s).state, State::Taken);
  EXPECT_GT(std::stoi(redis.Cli({"PTTL", key})), 10000);
  EXPECT_TRUE(*b.Renew(20s));
  EXPECT_TRUE(*b.Release());
  EXPECT_EQ(redis.Cli({"EXISTS", key}), "0");
}

TEST_F(LeaseTest, ValkeyErrorIsNoHolder) {
  const Lease lease(std::make_shared<scriptedClient>(dial(redis.addr()),
                                                     [](const auto&) {
                                                       return platform::valkey::Reply::FromError(
                                                           platform::errors::New("valkey down"));
                                                     }),
                    key, "a");
  const LeaseTake take = lease.Take(1s);
  EXPECT_EQ(take.state, State::Failed);
  EXPECT_TRUE(take.err);
  EXPECT_TRUE(take.holder.empty());
  EXPECT_TRUE(lease.Renew(1s).error());
}

// Several caches on one Valkey, as several instances of the site are.
class LeasedCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store->putDir("/dir/");
    store->putFile("/dir/a.md", "# A");
  }

  std::shared_ptr<CachedClient> open(const std::string& instance,
                                     std::chrono::nanoseconds period = 200ms) {
    CacheOptions options{.refresh = period};
    options.leaseInstance = instance;
    return NewCachedClient(store, dial(redis.addr()), options);
  }
  static int64_t readPasses(const std::vector<std::shared_ptr<CachedClient>>& caches) {
    int64_t n = 0;
    for (const auto& c : caches) n += c->Refreshed(CachedClient::Pass::Read).passes;
    return n;
  }
  std::string holder() { return std::string(InstanceOfToken(redis.Cli({"GET", key}))); }

  RedisServer redis;
  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  logCapture logs;
};

TEST_F(LeasedCachesTest, PassesRunOncePerPeriodBetweenThem) {
  for (int n : {2, 3}) {
    std::vector<std::shared_ptr<CachedClient>> caches;
    for (int i = 0; i < n; ++i) caches.push_back(open("i" + std::to_string(i)));
    ASSERT_TRUE(caches[0]->Read("/dir/a.md").ok());
    const int statsBefore = store->stats.load();
    std::this_thread::sleep_for(2s);
    const int64_t passes = readPasses(caches);
    // Ten periods: runs are at least one hold (180 ms) apart, so at most twelve; a late machine
    // only makes fewer. One run per cache and period would be 20 or 30.
    EXPECT_GE(passes, 4) << n;
    EXPECT_LE(passes, 13) << n;
    // Each read pass checks its one entry with one Stat: the store saw each run once.
    EXPECT_LE(store->stats.load() - statsBefore, 14) << n;
    caches.clear();
    EXPECT_EQ(redis.Cli({"EXISTS", key}), "0") << n;
    redis.Cli({"FLUSHALL"});
  }
  EXPECT_GT(logs.count("DEBUG revalidation tick ticker=refresh instance=i"), 0);
  EXPECT_GT(logs.count("DEBUG revalidation tick skipped ticker=refresh instance=i"), 0);
}

TEST_F(LeasedCachesTest, StoppedHolderReleasesAndAnotherRunsTheNextTick) {
  std::map<std::string, std::shared_ptr<CachedClient>> caches{{"a", open("a", 300ms)},
                                                              {"b", open("b", 300ms)}};
  ASSERT_TRUE(Eventually([&] { return !holder().empty(); }, 10s));
  const std::string first = holder();
  const std::string other = first == "a" ? "b" : "a";
  caches.erase(first);
  EXPECT_NE(holder(), first);
  const int64_t before = readPasses({caches[other]});
  EXPECT_TRUE(Eventually([&] { return readPasses({caches[other]}) > before; }, 10s));
  EXPECT_GT(logs.count("DEBUG revalidation tick ticker=refresh instance=" + other), 0);

  caches[other]->StopRefresh();
  EXPECT_EQ(redis.Cli({"EXISTS", key}), "0");
}

TEST_F(LeasedCachesTest, AnotherTakesOverWithinOneLeaseTimeOfAHolderThatWent) {
  // A holder that died without releasing: its lease runs out by itself.
  redis.Cli({"SET", key, "gone-host:7:0123456789abcdef", "PX", "1500"});
  const auto start = Clock::now();
  std::vector<std::shared_ptr<CachedClient>> caches{open("a"), open("b")};
  EXPECT_TRUE(Eventually(
      [&] {
        return logs.count(
                   "DEBUG revalidation tick skipped ticker=refresh instance=a holder=gone-host:7") >
               0;
      },
      10s));
  EXPECT_EQ(readPasses(caches), 0);
  EXPECT_TRUE(Eventually([&] { return readPasses(caches) > 0; }, 10s));
  EXPECT_LT(Clock::now() - start, 1500ms + 1500ms);
}

TEST_F(LeasedCachesTest, LongWorkKeepsTheLeaseUntilItIsLost) {
  std::atomic<bool> first{false};
  std::atomic<bool> slowDone{false};
  // The first Stat pass takes ten periods, the way a slow store makes it.
  store->beforeStat = [&](const std::string&) {
    if (!first.exchange(false)) return;
    platform::task::Sleep(2s);
    slowDone = true;
  };
  auto a = open("a");
  a->Stat("/dir/a.md");
  first = true;
  auto b = open("b");
  ASSERT_TRUE(Eventually([&] { return !first.load(); }, 10s));
  const std::string slow = holder();
  // Renewed every half hold: still held after several holds, and the other only skips.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(holder(), slow);
  EXPECT_FALSE(slowDone.load());
  const std::string other = slow == "a" ? "b" : "a";
  EXPECT_GT(logs.count("DEBUG revalidation tick skipped ticker=refresh instance=" + other +
                       " holder=" + slow),
            2);
  EXPECT_EQ(logs.count("WARN"), 0);

  // Lost (deleted, then taken by the other): one warning, and the slow pass still ends.
  redis.Cli({"DEL", key});
  EXPECT_TRUE(Eventually([&] { return logs.count("WARN revalidation lease lost") > 0; }, 10s));
  EXPECT_TRUE(Eventually([&] { return slowDone.load(); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count("WARN revalidation lease lost ticker=refresh instance=" + slow), 1);
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
