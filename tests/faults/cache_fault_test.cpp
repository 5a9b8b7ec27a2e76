// The whole site under load while its cache, a real redis-server, is killed and started again
// (empty, on the same port), or frozen with SIGSTOP and let go: the binary keeps running, the
// static files and the home page keep answering (from the store while the cache is gone), and
// the cache is filled and read again once it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/faults/load.h"
#include "tests/faults/site_load.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::faults {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long the cache stays away: long enough for the binary to notice it and to work without it
// for a while, past its back-off and the check that follows.
constexpr auto kOutage = 2s;
constexpr auto kComeBackLimit = 15s;

// A counter of the INFO text of redis ("keyspace_hits"), or -1 when it is not there.
long InfoCounter(const ts::RedisServer& redis, const std::string& name) {
  const std::string info = redis.Cli({"INFO", "stats"});
  const size_t at = info.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(info.substr(at + name.size() + 1));
}

long Hits(const ts::RedisServer& redis) { return InfoCounter(redis, "keyspace_hits"); }

bool HasStoreKeys(const ts::RedisServer& redis) { return !redis.Cli({"KEYS", "webdav:*"}).empty(); }

// How long after `start` `done` held, or -1 ms when it did not within the limit.
milliseconds TimeUntil(Clock::time_point start, const std::function<bool()>& done) {
  if (!ts::Eventually(done, kComeBackLimit)) return milliseconds(-1);
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

using CacheFault = SiteUnderLoad;

TEST_F(CacheFault, RedisKilledAndRestartedUnderLoad) {
  ts::RedisServer& redis = *site.redis();
  StartLoad();
  ASSERT_TRUE(HasStoreKeys(redis)) << "the warm home page left no keys in the cache";

  redis.Stop();
  std::this_thread::sleep_for(kOutage);
  redis.Start();
  const auto back = Clock::now();

  // The restarted server is empty: keys come from the binary filling it again, hits from the
  // binary reading them.
  const milliseconds refilled = TimeUntil(back, [&] { return HasStoreKeys(redis); });
  const milliseconds read = TimeUntil(back, [&] { return Hits(redis) > 0; });
  FinishLoad("redis killed and restarted",
             "after restart: webdav:* keys after " + std::to_string(refilled.count()) +
                 " ms, first hit after " + std::to_string(read.count()) + " ms, hits " +
                 std::to_string(Hits(redis)) + "\n");
  EXPECT_GE(refilled.count(), 0) << "no webdav:* key in the restarted cache";
  EXPECT_GE(read.count(), 0) << "the restarted cache was never read";
}

// While frozen the cache answers nothing: the binary waits for its reply deadline, bypasses the
// cache for a back-off and checks it again, all while the load goes on.
TEST_F(CacheFault, RedisFrozenAndResumedUnderLoad) {
  ts::RedisServer& redis = *site.redis();
  StartLoad();

  redis.Pause();
  std::this_thread::sleep_for(kOutage);
  redis.Resume();
  const auto back = Clock::now();

  // The server kept its keys, so being read again shows as more hits.
  const long resumedAt = Hits(redis);
  const milliseconds read = TimeUntil(back, [&] { return Hits(redis) > resumedAt; });
  FinishLoad("redis frozen and resumed", "after resume: more hits after " +
                                             std::to_string(read.count()) + " ms, hits " +
                                             std::to_string(Hits(redis)) + "\n");
  EXPECT_GE(read.count(), 0) << "the resumed cache was never read again";
}

}  // namespace
}  // namespace morgenfeld::faults
