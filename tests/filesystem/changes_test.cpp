// How instances learn that the site changed: over a real redis-server shared by two instances,
// from the cache's passes, and from the local watch of an uncached store.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/changes.h"
#include "internal/platform/codec/time.h"
#include "tests/support/cache_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RedisServer;

// One instance's Changes on `redis`.
std::shared_ptr<const Changes> instanceOn(const RedisServer& redis) {
  valkey::Options options;
  options.addresses = {redis.addr()};
  options.password = redis.password();
  auto [client, err] = valkey::Client::New(options);
  // Throws because gtest's ASSERT macros need a void function and this one returns a value.
  if (err) throw std::runtime_error(err.Message());
  return NewValkeyChanges(client, options);
}

// Version 0 stands for "not known"; every other value is a version that can be compared.
bool known(const std::shared_ptr<const Changes>& c) { return c->Version() != 0; }

// Waits until both instances have a version again and neither is one they had.
void expectBack(const std::shared_ptr<const Changes>& a, const std::shared_ptr<const Changes>& b,
                uint64_t beforeA, uint64_t beforeB, const char* name) {
  // Both must be known first: a version still at 0 would differ from the old one and let the
  // checks below pass for the wrong reason.
  ASSERT_TRUE(Eventually([&] { return known(a) && known(b); }, 5s)) << name;
  EXPECT_NE(a->Version(), beforeA) << name;
  EXPECT_NE(b->Version(), beforeB) << name;
}

TEST(ValkeyChanges, EveryInstanceHearsAChangeAndAnOutsideFlush) {
  // Runs once without a password and once with one that contains spaces.
  for (const char* password : {"", "a pass word"}) {
    RedisServer redis(password);
    auto a = instanceOn(redis), b = instanceOn(redis);
    ASSERT_TRUE(Eventually([&] { return known(a) && known(b); }, 2s)) << password;

    uint64_t va = a->Version(), vb = b->Version();
    a->Changed();
    EXPECT_NE(a->Version(), va) << "at once on the instance that found it";
    // known(b) is part of the condition because losing its version would also make b differ from
    // vb.
    EXPECT_TRUE(Eventually([&] { return known(b) && b->Version() != vb; }, 100ms)) << password;

    // Read again because the reported change has moved both versions. The flush then comes from
    // the command line, so neither instance is told of it by its own code.
    va = a->Version(), vb = b->Version();
    redis.Cli({"FLUSHALL"});
    EXPECT_TRUE(Eventually([&] { return known(a) && a->Version() != va; }, 100ms)) << password;
    EXPECT_TRUE(Eventually([&] { return known(b) && b->Version() != vb; }, 100ms)) << password;
  }
}

TEST(ValkeyChanges, NoVersionWhileTheServerIsLostOrFrozenAndNewOnesOnceItIsBack) {
  RedisServer redis;
  // Two ways to lose a server: stopping ends the process, while pausing leaves it in place but
  // silent, so the loss has to be noticed without the server going away.
  const struct {
    const char* name;
    std::function<void()> lose, recover;
  } outages[] = {
      {"restart", [&] { redis.Stop(); }, [&] { redis.Start(); }},
      {"freeze", [&] { redis.Pause(); }, [&] { redis.Resume(); }},
  };
  auto a = instanceOn(redis), b = instanceOn(redis);
  ASSERT_TRUE(Eventually([&] { return known(a) && known(b); }, 2s));
  for (const auto& outage : outages) {
    // The same two instances go through both outages, so the baselines are taken anew for each
    // one.
    const uint64_t va = a->Version(), vb = b->Version();
    outage.lose();
    EXPECT_TRUE(Eventually([&] { return !known(a) && !known(b); }, 1s)) << outage.name;
    a->Changed();
    EXPECT_FALSE(known(a)) << outage.name << ": a change cannot make the version known";
    outage.recover();
    // The versions must be new even though nobody could hear of changes during the outage; whoever
    // compares with an old version then sees a difference.
    expectBack(a, b, va, vb, outage.name);
  }
}

// A fake of the consumer: counts the changes reported.
class countingChanges final : public Changes {
 public:
  // A constant non-zero version, so by the convention above it is known throughout.
  uint64_t Version() const override { return 1; }
  void Changed() const override { count.fetch_add(1); }
  // Mutable because Changed is const in the interface, and atomic so that reports from any thread
  // are counted.
  mutable std::atomic<int> count{0};
};

// A modification time after every entry the test made.
Time future() {
  // A minute ahead, so an edit gets a later time even when it falls in the same second as the
  // first write.
  Time t = platform::codec::Now();
  t.seconds += 60;
  return t;
}

TEST(CacheChanges, OnePerPassThatFoundAChangeAndNoneOtherwise) {
  // Each case is an edit to the store, the pass that should find it, and the number of reports
  // expected. A pass reports once however many entries one edit touches: removing other.md affects
  // its folder's listing as well as its cached body, yet counts 1.
  const struct {
    const char* name;
    std::function<void(memoryStore&)> edit;
    std::function<void(const CachedClient&)> pass;
    int reported;
  } cases[] = {
      {"unchanged, watch", [](memoryStore&) {}, [](const CachedClient& c) { c.watch(); }, 0},
      {"edited, watch", [](memoryStore& m) { m.putFile("/page/index.md", "# Edited", future()); },
       [](const CachedClient& c) { c.watch(); }, 1},
      {"removed, watch", [](memoryStore& m) { m.remove("/page/other.md"); },
       [](const CachedClient& c) { c.watch(); }, 1},
      {"unchanged, refresh", [](memoryStore&) {},
       [](const CachedClient& c) {
         // Three separate passes run here, and their reports together must still be 0.
         c.revalidateReadDir();
         c.revalidateRead();
         c.revalidateStat();
       },
       0},
      {"edited, read refresh",
       [](memoryStore& m) { m.putFile("/page/index.md", "# Edited", future()); },
       [](const CachedClient& c) { c.revalidateRead(); }, 1},
      {"flush", [](memoryStore&) {}, [](const CachedClient& c) { ASSERT_TRUE(c.Flush().ok()); }, 1},
  };
  RedisServer redis;
  for (const auto& c : cases) {
    // The cases share one server, so entries left by the one before would otherwise answer the
    // filling calls.
    redis.Cli({"FLUSHALL"});
    auto memory = std::make_shared<memoryStore>();
    memory->putDir("/");
    memory->putDir("/page/");
    memory->putFile("/page/index.md", "# Page");
    memory->putFile("/page/other.md", "# Other");
    auto changes = std::make_shared<countingChanges>();
    CacheOptions options = ContentCacheOptions(5h, 5h);
    // Must be set before the client is built from these options.
    options.changes = changes;
    auto cache = NewCachedClient(memory, dial(redis.addr()), options);
    ASSERT_TRUE(cache->ReadDir("/").ok());
    ASSERT_TRUE(cache->ReadDir("/page/").ok());
    for (const char* file : {"/page/index.md", "/page/other.md"}) {
      ASSERT_TRUE(cache->Read(file).ok());
      cache->Stat(file);
    }
    // Confirms the starting point, so that the final count comes from the pass alone.
    ASSERT_EQ(changes->count.load(), 0) << c.name << ": filling the cache is no change";

    c.edit(*memory);
    c.pass(*cache);
    EXPECT_EQ(changes->count.load(), c.reported) << c.name;
  }
}

// Watches a store directly, with no cache or server, by listing its folders again every 10 ms.
TEST(LocalChanges, AnEditBelowTheRootMovesTheVersionAndNothingElseDoes) {
  auto memory = std::make_shared<memoryStore>();
  memory->putDir("/");
  memory->putDir("/page/");
  memory->putDir("/page/deep/");
  memory->putFile("/page/deep/index.md", "# Deep");
  auto changes = NewLocalChanges(memory, 10ms);
  ASSERT_TRUE(Eventually([&] { return known(changes); }, 2s));
  const uint64_t first = changes->Version();

  // Two whole passes of the three folders.
  const int listed = memory->readDirs.load();
  // Waiting for six more listings, two for each of the three folders, proves that the watch really
  // looked; a fixed sleep could end before it had.
  ASSERT_TRUE(Eventually([&] { return memory->readDirs.load() >= listed + 6; }, 2s));
  EXPECT_EQ(changes->Version(), first) << "an unchanged store";

  // The file lies two levels down, so the watch has to descend into the folders to see the edit.
  memory->putFile("/page/deep/index.md", "# Deep, edited", future());
  EXPECT_TRUE(Eventually([&] { return changes->Version() != first; }, 2s));
  // Falling back to 0 would also satisfy the check above, so the version must still be known.
  EXPECT_TRUE(known(changes));
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
