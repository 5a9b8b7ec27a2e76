// The content site's watch and retention over a store in memory and a real redis-server.
#include <gtest/gtest.h>

#include <map>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/json.h"
#include "internal/platform/codec/time.h"
#include "tests/support/cache_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RedisServer;
using Words = std::vector<std::string>;

// Passes calls to a memory store, or fails them all with `outage` while one is set.
class outageStore final : public FS {
 public:
  explicit outageStore(std::shared_ptr<const FS> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(const std::string& path) const override {
    // An Error is true when it holds a failure, so during an outage the call ends here and does
    // not reach inner_.
    if (Error err = down("GET", path)) return err;
    return inner_->Read(path);
  }
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override {
    if (Error err = down("PROPFIND", path)) return err;
    return inner_->ReadDir(path);
  }
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override {
    if (Error err = down("PROPFIND", path)) return {nullptr, err};
    return inner_->Stat(path);
  }
  // An empty Error ends the outage, because down() then has nothing to report.
  void fail(Error cause) {
    std::lock_guard lock(mu_);
    outage_ = std::move(cause);
  }

 private:
  // Holds the lock only while it looks at outage_, so the call to inner_ that follows runs without
  // it. The cause is wrapped in a StoreError with the operation and path, the same shape the
  // WebDAV store gives its failures.
  Error down(const std::string& op, const std::string& path) const {
    std::lock_guard lock(mu_);
    if (!outage_) return {};
    return platform::errors::Make<StoreError>(op, path, outage_);
  }
  std::shared_ptr<const FS> inner_;
  mutable std::mutex mu_;
  Error outage_;
};

// Moves only the whole seconds and leaves the rest of the time as it was.
Time later(Time t, int64_t seconds) {
  t.seconds += seconds;
  return t;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory->putDir("/");
    memory->putDir("/page/");
    memory->putFile("/page/index.md", "# Page");
    memory->putFile("/page/cover.png", "png");
    memory->putFile("/page/old.md", "# Old");
    memory->putDir("/gone/");
    memory->putFile("/gone/index.md", "# Gone");
    client = std::make_shared<scriptedClient>(dial(redis.addr()), nullptr);
    // Periods that never come during a test: the passes are run by hand.
    cache = NewCachedClient(store, client, ContentCacheOptions(5h, 5h));
  }

  // What the site reads of the sample folders.
  void prime() {
    // Each entry a test later looks for must be put into Redis here first. The ASSERT macros
    // return without a value, so this helper has to be void.
    ASSERT_TRUE(cache->ReadDir("/").ok());
    for (const char* folder : {"/page/", "/gone/"}) ASSERT_TRUE(cache->ReadDir(folder).ok());
    for (const char* file : {"/page/index.md", "/page/cover.png", "/page/old.md", "/gone/index.md"})
      ASSERT_TRUE(cache->Read(file).ok()) << file;
    // Fills webdav:stat:/page/index.md, whose size is checked after the edit.
    cache->Stat("/page/index.md");
    // Stands for a thumbnail made from the picture, and must go once the picture itself changes.
    cache->WriteDerived("/page/cover.png", "small", "v1", "small png");
  }
  bool exists(const std::string& key) { return redis.Cli({"EXISTS", key}) == "1"; }
  std::vector<std::string> namesIn(const std::string& key) {
    auto [files, err] = UnmarshalFiles(redis.Cli({"GET", key}));
    EXPECT_FALSE(err) << key;
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.Name());
    return names;
  }
  // The keys of the cache and their serialized values.
  std::map<std::string, std::string> snapshot() {
    // DUMP gives the stored value without its expiry, so two snapshots are equal when the same
    // keys hold the same values, even if an entry's remaining time differs.
    std::map<std::string, std::string> out;
    std::string keys = redis.Cli({"KEYS", "webdav:*"});
    // Splits the reply at line ends. For "a\nb" it takes "a" at 0, then "b" at 2, where no line
    // end follows and the size serves as the end; at becomes 4 and the loop stops.
    for (size_t at = 0; at < keys.size();) {
      size_t end = keys.find('\n', at);
      if (end == std::string::npos) end = keys.size();
      const std::string key = keys.substr(at, end - at);
      if (!key.empty()) out[key] = redis.Cli({"DUMP", key});
      at = end + 1;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the cache before the client,
  // the stores and the Redis server it works with.
  RedisServer redis;
  std::shared_ptr<memoryStore> memory = std::make_shared<memoryStore>();
  std::shared_ptr<outageStore> store = std::make_shared<outageStore>(memory);
  std::shared_ptr<scriptedClient> client;
  std::shared_ptr<CachedClient> cache;
};

TEST_F(WatchTest, OnePassShowsEditsAdditionsAndRemovalsAndReadsOnlyWhatChanged) {
  prime();
  memory->putFile("/page/index.md", "# Page, edited", later(memoryStore::someTime(), 60));
  memory->putFile("/page/cover.png", "new png", later(memoryStore::someTime(), 60));
  memory->remove("/page/old.md");
  memory->putFile("/page/added.md", "# Added");
  memory->putDir("/new/");
  memory->putFile("/new/index.md", "# New");
  memory->remove("/gone/");
  memory->remove("/gone/index.md");
  // prime() has already raised these counters, so the checks below compare differences, not
  // totals.
  const int readDirs = memory->readDirs, reads = memory->reads, stats = memory->stats;

  cache->watch();

  // One listing per folder that has entries ("/", "/page", "/gone"), one read per changed file.
  EXPECT_EQ(memory->readDirs - readDirs, 3);
  // The two reads are index.md and cover.png. The added files have no read entry yet, so their
  // content is not fetched.
  EXPECT_EQ(memory->reads - reads, 2);
  EXPECT_EQ(memory->stats - stats, 0);
  // The expected names are in sorted order, and the comparison depends on that order.
  EXPECT_EQ(namesIn("webdav:readdir:/"), (Words{"new", "page"}));
  EXPECT_EQ(namesIn("webdav:readdir:/page/"), (Words{"added.md", "cover.png", "index.md"}));
  readFile edited;
  ASSERT_FALSE(edited.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/page/index.md"})));
  EXPECT_EQ(edited.Content, "# Page, edited");
  File stat;
  ASSERT_FALSE(stat.UnmarshalJSON(redis.Cli({"GET", "webdav:stat:/page/index.md"})));
  // "# Page, edited" has 14 bytes. No Stat reached the store, so the new size must have come from
  // the listing.
  EXPECT_EQ(stat.Size(), 14);
  // A removed file, a thumbnail of a replaced picture, and a removed folder with its file: each
  // must lose its entry.
  for (const char* key : {"webdav:read:/page/old.md", "webdav:derived:/page/cover.png",
                          "webdav:readdir:/gone/", "webdav:read:/gone/index.md"}) {
    EXPECT_FALSE(exists(key)) << key;
  }
  auto [content, err] = cache->Read("/page/cover.png");
  EXPECT_EQ(content, "new png");
  EXPECT_EQ(memory->reads - reads, 2) << "the edit was read by the watch, not by the visitor";

  // Nothing changed since: the next pass only lists.
  const int readsBefore = memory->reads, listingsBefore = memory->readDirs;
  cache->watch();
  // Only "/" and "/page/" are listed now: the entry of "/gone/" was dropped, and "/new/" has not
  // been read through the cache.
  EXPECT_EQ(memory->readDirs - listingsBefore, 2);
  EXPECT_EQ(memory->reads - readsBefore, 0);
}

TEST_F(WatchTest, StoreErrorsKeepTheEntriesAndOnlyNotFoundRemovesThem) {
  const struct {
    const char* name;
    Error cause;
  } outages[] = {
      {"server error", platform::errors::Make<StatusCodeError>(503)},
      {"bad gateway", platform::errors::Make<StatusCodeError>(502)},
      {"timeout", platform::errors::New("Timeout was reached")},
      {"connection refused", platform::errors::New("Couldn't connect to server")},
  };
  prime();
  // Two empty snapshots would also be equal, so the comparison proves something only if prime()
  // stored entries.
  const auto before = snapshot();
  ASSERT_FALSE(before.empty());
  for (const auto& outage : outages) {
    // Replaces the previous cause; the store stays down from one round to the next.
    store->fail(outage.cause);
    cache->watch();
    cache->revalidateReadDir();
    cache->revalidateRead();
    cache->revalidateStat();
    EXPECT_EQ(snapshot(), before) << outage.name;
  }
  // A store without its root folder is set up wrong: the watch keeps all rather than emptying
  // the site.
  store->fail(platform::errors::Make<StatusCodeError>(404));
  cache->watch();
  EXPECT_EQ(snapshot(), before) << "root not found";
  // The store answers again, so the missing folder is now a real absence and its entries may go,
  // while those of "/page/" must stay.
  store->fail({});
  memory->remove("/gone/");
  memory->remove("/gone/index.md");
  cache->watch();
  EXPECT_FALSE(exists("webdav:readdir:/gone/"));
  EXPECT_FALSE(exists("webdav:read:/gone/index.md"));
  EXPECT_TRUE(exists("webdav:read:/page/index.md"));
}

TEST(ContentRetention, EntriesLiveAtLeastADayWhateverThePeriods) {
  RedisServer redis;
  auto memory = std::make_shared<memoryStore>();
  memory->putFile("/a.md", "# A");
  // The expected seconds agree with five refresh periods and a floor of 25 hours: 5h gives 25h, or
  // 90000, and 10h gives 50h, or 180000. For 30s, five periods are just 150 seconds, so the floor
  // applies.
  const struct {
    std::chrono::nanoseconds refresh, watch;
    const char* expiry;
  } cases[] = {
      {1s, 1s, "90000"},
      {30s, 2s, "90000"},
      {5h, 60s, "90000"},
      {10h, 1h, "180000"},
  };
  for (const auto& c : cases) {
    // An entry left by the previous case could answer the Read, and then no SET with this case's
    // expiry would be sent.
    redis.Cli({"FLUSHALL"});
    auto client = std::make_shared<scriptedClient>(dial(redis.addr()), nullptr);
    auto cache = NewCachedClient(memory, client, ContentCacheOptions(c.refresh, c.watch));
    ASSERT_TRUE(cache->Read("/a.md").ok());
    auto sets = client->sent("SET");
    ASSERT_EQ(sets.size(), 1u);
    // The value is compared with itself, so only the command, the key and the expiry are really
    // checked.
    EXPECT_EQ(sets[0], (Words{"SET", "webdav:read:/a.md", sets[0][2], "EX", c.expiry})) << c.expiry;
    // Ends the background work before the next round empties Redis; some cases have periods of
    // only a second or two.
    cache->StopRefresh();
  }
}

TEST(WatchTicks, AnEditShowsWithinAPeriod) {
  RedisServer redis;
  auto memory = std::make_shared<memoryStore>();
  memory->putDir("/");
  memory->putFile("/a.md", "# A");
  // The refresh period of 5h is far beyond the test's run, so only the watch, ticking every
  // second, can bring in the edit.
  auto cache = NewCachedClient(memory, dial(redis.addr()), ContentCacheOptions(5h, 1s));
  ASSERT_EQ(cache->Read("/a.md").value(), "# A");
  // Without a listing to compare with, the time of the entry tells.
  memory->putFile("/a.md", "# A, edited", later(platform::codec::Now(), 3600));
  // Five seconds leave room for several watch passes, so one slow pass does not fail the test.
  EXPECT_TRUE(Eventually([&] { return cache->Read("/a.md").value() == "# A, edited"; }, 5s));
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
