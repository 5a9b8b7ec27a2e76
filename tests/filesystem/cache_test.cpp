/*
 * Runs a cached client against an in-memory store and a real Redis server, and checks both what
 * callers get back and what is left under the server's keys. Each test makes calls through the
 * cache, then compares three independent records of them: the store's call counters, the cache's
 * hit and miss counters, and the captured log lines. Many tests repeat a call, because the first
 * fills the key and the second shows whether the store was asked again. Others plant or inspect
 * keys directly on the server, so the stored form is checked without going through the cache.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/json.h"
#include "tests/support/cache_support.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

// Since 7 and 256 share no factor, the 4096 bytes hold every byte value 16 times, starting 0, 7,
// 14 and wrapping at i = 37 to 3. NUL and bytes that are not valid UTF-8 are therefore included,
// which a JSON entry has to carry without loss.
std::string binaryContent() {
  std::string s;
  for (int i = 0; i < 4096; ++i) s += static_cast<char>((i * 7) % 256);
  return s;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store->putDir("/");
    store->putDir("/dir/");
    store->putFile("/dir/a.md", binaryContent());
    store->putFile("/dir/b.md", "# B");
    store->putDir("/empty/");
    // Five hours is far longer than any test runs, so the counters reflect the calls made here and
    // not a periodic refresh.
    cache = NewCachedClient(store, dial(redis.addr()), 5h);
  }

  // Members are destroyed in reverse order, so the cache goes first while its log capture, store
  // and server still exist. Keep it declared last.
  RedisServer redis;
  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  logCapture logs;
  std::shared_ptr<CachedClient> cache;
};

// Compares the basic fields first, then needs the wider FileInfo for content type and path. The
// ASSERT returns from this helper only, so the calling test goes on after a failed cast.
void expectSameFields(const BasicFileInfo& got, const FileInfo& want) {
  EXPECT_EQ(got.Name(), want.Name());
  EXPECT_EQ(got.Size(), want.Size());
  EXPECT_EQ(got.Mode(), want.Mode());
  EXPECT_EQ(got.ModTime(), want.ModTime());
  EXPECT_EQ(got.IsDir(), want.IsDir());
  auto* full = dynamic_cast<const FileInfo*>(&got);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->ContentType(), want.ContentType());
  EXPECT_EQ(full->Path(), want.Path());
}

TEST_F(CacheTest, ReadMissStoresThenHitAnswersAlone) {
  auto [first, err] = cache->Read("/dir/a.md");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first, binaryContent());
  EXPECT_EQ(store->reads, 1);
  EXPECT_EQ(redis.Cli({"TTL", "webdav:read:/dir/a.md"}), "90000");
  // Kept as raw text so that the later comparison can show the hit left the stored bytes
  // untouched.
  std::string stored = redis.Cli({"GET", "webdav:read:/dir/a.md"});
  readFile entry;
  ASSERT_FALSE(entry.UnmarshalJSON(stored));
  EXPECT_EQ(entry.Content, binaryContent());

  // A hit neither rewrites the entry nor extends its expiry.
  redis.Cli({"EXPIRE", "webdav:read:/dir/a.md", "100"});
  auto [second, secondErr] = cache->Read("/dir/a.md");
  ASSERT_FALSE(secondErr);
  EXPECT_EQ(second, binaryContent());
  EXPECT_EQ(store->reads, 1);
  // A hit that renewed the entry would bring this back to 90000. The bound is not an equality
  // because seconds may pass, and the GET below rules out a missing key, whose TTL of -2 would
  // also fit.
  EXPECT_LE(std::stoi(redis.Cli({"TTL", "webdav:read:/dir/a.md"})), 100);
  EXPECT_EQ(redis.Cli({"GET", "webdav:read:/dir/a.md"}), stored);

  // Comparing the whole list also proves that nothing else was logged, for example by the write to
  // the server.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"DEBUG cache miss key=webdav:read:/dir/a.md",
                                                    "DEBUG cache hit key=webdav:read:/dir/a.md"}));
  EXPECT_EQ(cache->ReadHits(), 1);
  EXPECT_EQ(cache->Hits(), 1);
  EXPECT_EQ(cache->Misses(), 1);
  EXPECT_EQ(cache->ReadDirHits(), 0);
}

TEST_F(CacheTest, ReadEntryThatIsNotJSONIsReplaced) {
  // A string that exists but does not decode is found first and rejected later, so this one Read
  // counts as a hit and as a miss.
  redis.Cli({"SET", "webdav:read:/dir/b.md", "not json"});
  auto [content, err] = cache->Read("/dir/b.md");
  ASSERT_FALSE(err);
  EXPECT_EQ(content, "# B");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG cache hit key=webdav:read:/dir/b.md");
  // rfind with position 0 is a prefix test; the decoder's own message after err= is left open.
  EXPECT_EQ(lines[1].rfind("ERROR could not Unmarshal cache key=webdav:read:/dir/b.md err=", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "DEBUG cache miss key=webdav:read:/dir/b.md");
  readFile entry;
  EXPECT_FALSE(entry.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/dir/b.md"})));
  EXPECT_EQ(entry.Content, "# B");
  EXPECT_EQ(cache->ReadHits(), 1);
  EXPECT_EQ(cache->Hits(), 1);
  EXPECT_EQ(cache->Misses(), 1);
}

// Values that are no usable entry: each call goes to the store and overwrites the key.
TEST_F(CacheTest, UnusableEntriesAreMissesForEveryOperation) {
  // Pairs a server key with the call that uses it, reduced to its error so that three different
  // result types fit one loop.
  struct Op {
    std::string key;
    std::function<Error()> call;
  };
  std::vector<Op> ops = {
      {"webdav:read:/dir/b.md", [&] { return cache->Read("/dir/b.md").error(); }},
      {"webdav:readdir:/dir/", [&] { return cache->ReadDir("/dir/").error(); }},
      {"webdav:stat:/dir/b.md", [&] { return cache->Stat("/dir/b.md").second; }},
  };
  for (std::string kind : {"empty string", "list", "not json"}) {
    for (const auto& op : ops) {
      // The previous kind left a stored string here, and RPUSH on a string key fails, so the key
      // has to go first.
      redis.Cli({"DEL", op.key});
      if (kind == "empty string") redis.Cli({"SET", op.key, ""});
      if (kind == "list") redis.Cli({"RPUSH", op.key, "x"});
      if (kind == "not json") redis.Cli({"SET", op.key, "[{\"name\":"});
      // The three counters are summed, so the check below also fails if the call reaches the store
      // twice by way of another operation.
      int calls = store->reads + store->readDirs + store->stats;
      int64_t misses = cache->Misses();
      EXPECT_FALSE(op.call()) << kind << " " << op.key;
      EXPECT_EQ(store->reads + store->readDirs + store->stats, calls + 1) << kind << " " << op.key;
      EXPECT_EQ(cache->Misses(), misses + 1);
      // The planted list must have been replaced as a whole, not merely left in place after a
      // failed GET.
      EXPECT_EQ(redis.Cli({"TYPE", op.key}), "string");
      EXPECT_GT(std::stoi(redis.Cli({"STRLEN", op.key})), 1) << kind << " " << op.key;
    }
  }
  EXPECT_EQ(cache->ReadDirHits(), 0);
  // Only a body entry that is not JSON counts as a hit before it fails to decode.
  EXPECT_EQ(cache->Hits(), 1);
}

TEST_F(CacheTest, StoreErrorsComeBackUnchangedAndAreNotStored) {
  struct Op {
    std::string key;
    std::function<Error()> call;
  };
  std::vector<Op> ops = {
      {"webdav:read:/missing.md", [&] { return cache->Read("/missing.md").error(); }},
      {"webdav:readdir:/missing/", [&] { return cache->ReadDir("/missing/").error(); }},
      {"webdav:stat:/missing.md", [&] { return cache->Stat("/missing.md").second; }},
  };
  for (const auto& op : ops) {
    // The second round would find the key if a failure had been cached. Two rounds of three calls
    // give two store calls per operation and six misses.
    for (int round = 0; round < 2; ++round) {
      Error err = op.call();
      // Compared right after the call, before another failing call can change what the store
      // reports as its last error.
      EXPECT_TRUE(err == store->lastError()) << op.key;
      EXPECT_TRUE(IsNotFound(err)) << err.Message();
      EXPECT_EQ(redis.Cli({"EXISTS", op.key}), "0");
    }
  }
  EXPECT_EQ(store->reads, 2);
  EXPECT_EQ(store->readDirs, 2);
  EXPECT_EQ(store->stats, 2);
  EXPECT_EQ(cache->Misses(), 6);
}

TEST_F(CacheTest, ReadDirHitGivesFileRecordsWithTheStoresFields) {
  auto [fromStore, err] = cache->ReadDir("/dir/");
  ASSERT_FALSE(err);
  ASSERT_EQ(fromStore.size(), 2u);
  // The dynamic type tells the source apart: a miss hands on the store's own entries, while a hit
  // builds File records from the JSON.
  EXPECT_NE(dynamic_cast<const storeEntry*>(fromStore[0].get()), nullptr);
  EXPECT_EQ(redis.Cli({"TTL", "webdav:readdir:/dir/"}), "90000");

  auto [fromCache, hitErr] = cache->ReadDir("/dir/");
  ASSERT_FALSE(hitErr);
  ASSERT_EQ(fromCache.size(), fromStore.size());
  for (size_t i = 0; i < fromStore.size(); ++i) {
    EXPECT_NE(dynamic_cast<const File*>(fromCache[i].get()), nullptr);
    // The cast to a reference throws if the store's entry is no FileInfo, so a wrong type cannot
    // pass unnoticed.
    expectSameFields(*fromCache[i], dynamic_cast<const FileInfo&>(*fromStore[i]));
  }
  EXPECT_EQ(store->readDirs, 1);
  EXPECT_EQ(cache->ReadDirHits(), 1);
  EXPECT_EQ(cache->Hits(), 1);
  EXPECT_EQ(cache->ReadHits(), 0);

  // An empty folder is a valid answer and is stored as a two-byte list. The repeat must count as a
  // hit and must not be taken for an absent entry.
  auto [empty, emptyErr] = cache->ReadDir("/empty/");
  ASSERT_FALSE(emptyErr);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(redis.Cli({"GET", "webdav:readdir:/empty/"}), "[]");
  auto [emptyHit, emptyHitErr] = cache->ReadDir("/empty/");
  EXPECT_FALSE(emptyHitErr);
  EXPECT_TRUE(emptyHit.empty());
  EXPECT_EQ(cache->ReadDirHits(), 2);
  EXPECT_EQ(store->readDirs, 2);
}

TEST_F(CacheTest, StatHitCountsOnlyHits) {
  auto [fromStore, err] = cache->Stat("/dir/a.md");
  ASSERT_FALSE(err);
  auto [fromCache, hitErr] = cache->Stat("/dir/a.md");
  ASSERT_FALSE(hitErr);
  expectSameFields(*fromCache, dynamic_cast<const FileInfo&>(*fromStore));
  EXPECT_EQ(store->stats, 1);
  EXPECT_EQ(cache->Hits(), 1);
  // Stat has no counter of its own; its hits appear only in the total.
  EXPECT_EQ(cache->ReadHits() + cache->ReadDirHits(), 0);
}

TEST_F(CacheTest, RecordsThatCannotBeEncodedAreNotStored) {
  Time farFuture{253402300800, 0, 0};  // 10000-01-01T00:00:00Z
  store->putDir("/future/");
  store->putInfo("/future/f.md",
                 File("f.md", 3, 0664, farFuture, false, "text/plain", "/future/f.md"));
  // Stat returns the record and the encoding error together, so an error here does not mean that
  // the info is null.
  auto [info, err] = cache->Stat("/future/f.md");
  EXPECT_TRUE(err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name(), "f.md");
  EXPECT_EQ(info->ModTime(), farFuture);
  EXPECT_EQ(redis.Cli({"EXISTS", "webdav:stat:/future/f.md"}), "0");

  // A listing is still answered without error, and nothing but the miss is logged.
  auto [entries, dirErr] = cache->ReadDir("/future/");
  EXPECT_FALSE(dirErr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->ModTime(), farFuture);
  EXPECT_EQ(redis.Cli({"EXISTS", "webdav:readdir:/future/"}), "0");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"DEBUG cache miss key=webdav:stat:/future/f.md",
                                      "DEBUG cache miss key=webdav:readdir:/future/"}));
}

TEST_F(CacheTest, StoppedServerMeansAnswersFromTheStoreAndHitsAfterRestart) {
  redis.Stop();
  for (int round = 0; round < 2; ++round) {
    auto [content, err] = cache->Read("/dir/b.md");
    EXPECT_FALSE(err);
    EXPECT_EQ(content, "# B");
    auto [entries, dirErr] = cache->ReadDir("/dir/");
    EXPECT_FALSE(dirErr);
    EXPECT_EQ(entries.size(), 2u);
    auto [info, statErr] = cache->Stat("/dir/b.md");
    EXPECT_FALSE(statErr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Name(), "b.md");
  }
  // Two rounds of three calls: with the server gone, each call is a miss and none returns an
  // error.
  EXPECT_EQ(logs.count("DEBUG cache miss"), 6);
  EXPECT_EQ(cache->Misses(), 6);
  EXPECT_EQ(cache->Hits(), 0);

  redis.Start();
  // The client may need time to reconnect, so the Read is repeated until one of them has managed
  // to store its entry.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        EXPECT_TRUE(cache->Read("/dir/b.md").ok());
        return redis.Cli({"EXISTS", "webdav:read:/dir/b.md"}) == "1";
      },
      20s));
  // Taken afresh because the polling above may already have produced hits.
  int64_t hits = cache->Hits();
  EXPECT_EQ(cache->Read("/dir/b.md").value(), "# B");
  EXPECT_EQ(cache->Hits(), hits + 1);
}

TEST_F(CacheTest, ConcurrentCallsLoseNoCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Even threads read the short file and odd ones the binary file, so both keys are
        // contended and mixed-up contents would show.
        std::string path = t % 2 ? "/dir/a.md" : "/dir/b.md";
        auto [content, err] = cache->Read(path);
        EXPECT_FALSE(err);
        EXPECT_EQ(content, t % 2 ? binaryContent() : "# B");
        cache->Stat(path);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 16 threads times 50 rounds times 2 calls is 1600. The split between hits and misses depends on
  // timing, since several threads can miss the same key at the start, so only sums are checked.
  EXPECT_EQ(cache->Hits() + cache->Misses(), 16 * 50 * 2);
  EXPECT_EQ(cache->Misses(), store->reads + store->stats);
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
