/*
 * Tests the passes that compare cached entries in Redis with the store and then renew, replace or
 * delete them. Most tests fill the cache through its own calls or by writing keys, change the
 * store, run a pass by hand and then look at the keys, their remaining life, the commands sent and
 * the log lines. An override can answer a command in place of the server, to stage failures that
 * are hard to time. The last two tests give the cache a short period and let it run the passes
 * itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/json.h"
#include "internal/platform/task/task.h"
#include "tests/support/cache_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RedisServer;
using Words = std::vector<std::string>;

class RevalidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store->putDir("/dir/");
    store->putDir("/dir/sub/");
    store->putFile("/dir/a.md", "# A");
    store->putFile("/dir/b.md", "# B");
    // The lambda looks at the member on each command, so a test can set or replace the override
    // after SetUp. An unset override leaves the command to the server.
    client = std::make_shared<scriptedClient>(dial(redis.addr()), [this](const Words& words) {
      return override ? override(words) : std::nullopt;
    });
    // A period that never comes during a test: the passes are run by hand.
    cache = NewCachedClient(store, client, 5h);
  }

  // The remaining life in seconds, as the text that the command line client prints.
  std::string ttl(const std::string& key) { return redis.Cli({"TTL", key}); }
  bool exists(const std::string& key) { return redis.Cli({"EXISTS", key}) == "1"; }
  std::vector<std::string> linesWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Each pass has finished when its call returns, so a test can look at Redis and the log straight
  // away.
  void runAllPasses() {
    cache->revalidateReadDir();
    cache->revalidateRead();
    cache->revalidateStat();
  }

  RedisServer redis;
  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  scriptedClient::Override override;
  std::shared_ptr<scriptedClient> client;
  logCapture logs;
  // Declared last and so destroyed first, while the store, the client and the server it uses still
  // exist.
  std::shared_ptr<CachedClient> cache;
};

TEST_F(RevalidateTest, RemovedFileAndFolderLoseTheirEntries) {
  ASSERT_TRUE(cache->Read("/dir/a.md").ok());
  cache->Stat("/dir/a.md");
  ASSERT_TRUE(cache->ReadDir("/dir/").ok());
  ASSERT_TRUE(cache->ReadDir("/dir/sub/").ok());
  // Shortened so that the full 90000 seconds found afterwards can only come from the pass.
  redis.Cli({"EXPIRE", "webdav:readdir:/dir/", "100"});
  store->remove("/dir/a.md");
  store->remove("/dir/sub/");
  // Drops the lines from filling the cache, so the counts below concern the passes alone.
  logs.clear();

  runAllPasses();

  EXPECT_FALSE(exists("webdav:read:/dir/a.md"));
  EXPECT_FALSE(exists("webdav:stat:/dir/a.md"));
  EXPECT_FALSE(exists("webdav:readdir:/dir/sub/"));
  auto [listing, err] = UnmarshalFiles(redis.Cli({"GET", "webdav:readdir:/dir/"}));
  ASSERT_FALSE(err);
  // Both the removed file and the removed folder are gone from the parent's listing, which leaves
  // one of three entries.
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Name(), "b.md");
  EXPECT_EQ(ttl("webdav:readdir:/dir/"), "90000");

  // The colon after "read" keeps this from matching the readdir keys. The body entry of a removed
  // file goes without a failure line, unlike the other two.
  EXPECT_TRUE(linesWith("key=webdav:read:").empty());
  EXPECT_EQ(
      linesWith("process failed key=webdav:stat:/dir/a.md"),
      Words{"DEBUG process failed key=webdav:stat:/dir/a.md err=\"PROPFIND /dir/a.md: 404\""});
  EXPECT_EQ(linesWith("process failed key=webdav:readdir:"),
            Words{"DEBUG process failed key=webdav:readdir:/dir/sub/ "
                  "err=\"PROPFIND /dir/sub/: 404\""});
  for (const char* done : {"DEBUG revalidation of readDir complete duration=",
                           "DEBUG revalidation of read complete duration=",
                           "DEBUG revalidation of Stat complete duration="}) {
    EXPECT_EQ(logs.count(done), 1) << done;
  }
}

TEST_F(RevalidateTest, ChangedBodyIsFetchedAgainAndUnchangedOneOnlyExpires) {
  ASSERT_TRUE(cache->Read("/dir/a.md").ok());
  ASSERT_TRUE(cache->Read("/dir/b.md").ok());
  // The decoded entry supplies the age from which the later edit is dated, and the raw text of the
  // other one shows below whether it was rewritten.
  readFile oldA;
  ASSERT_FALSE(oldA.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/dir/a.md"})));
  std::string oldB = redis.Cli({"GET", "webdav:read:/dir/b.md"});
  redis.Cli({"EXPIRE", "webdav:read:/dir/a.md", "100"});
  redis.Cli({"EXPIRE", "webdav:read:/dir/b.md", "100"});
  Time later = oldA.Age;
  // One hour past the age of the entry, so the file is clearly newer than the cached body.
  later.seconds += 3600;
  store->putFile("/dir/a.md", "# A, edited", later);
  int reads = store->reads;

  cache->revalidateRead();

  readFile newA;
  ASSERT_FALSE(newA.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/dir/a.md"})));
  EXPECT_EQ(newA.Content, "# A, edited");
  EXPECT_TRUE(newA.Age.After(oldA.Age));
  EXPECT_EQ(ttl("webdav:read:/dir/a.md"), "90000");
  // Byte for byte the same, age included, so the unchanged body had its life extended without
  // being written again.
  EXPECT_EQ(redis.Cli({"GET", "webdav:read:/dir/b.md"}), oldB);
  EXPECT_EQ(ttl("webdav:read:/dir/b.md"), "90000");
  EXPECT_EQ(store->reads, reads + 1);
  // The client records just its own commands, so the two EXPIRE calls made through redis.Cli do
  // not appear. The changed body needs none, as its new life comes with the rewrite.
  EXPECT_EQ(client->sent("EXPIRE"),
            (std::vector<Words>{{"EXPIRE", "webdav:read:/dir/b.md", "90000"}}));
  EXPECT_TRUE(linesWith("process failed").empty());
}

TEST_F(RevalidateTest, EditInTheSecondTheEntryWasWrittenIsFetchedAgain) {
  // Stores keep whole seconds: an edit just after the entry was written reads as the same
  // second, and must not be taken for an older file.
  ASSERT_TRUE(cache->Read("/dir/a.md").ok());
  readFile cached;
  ASSERT_FALSE(cached.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/dir/a.md"})));
  Time sameSecond = cached.Age;
  // With an entry written at 12.7 s, the edit reads as 12.0 s and looks older by 0.7 s. Comparing
  // full precision would keep the stale body.
  sameSecond.nanos = 0;
  store->putFile("/dir/a.md", "# A, edited at once", sameSecond);
  Time secondBefore = sameSecond;
  // The counterpart: a file from an earlier whole second is unchanged and has to be renewed, not
  // fetched, or the rule would refetch too much.
  secondBefore.seconds -= 1;
  store->putFile("/dir/b.md", "# B", secondBefore);
  ASSERT_TRUE(cache->Read("/dir/b.md").ok());

  cache->revalidateRead();

  readFile fresh;
  ASSERT_FALSE(fresh.UnmarshalJSON(redis.Cli({"GET", "webdav:read:/dir/a.md"})));
  EXPECT_EQ(fresh.Content, "# A, edited at once");
  EXPECT_EQ(client->sent("EXPIRE"),
            (std::vector<Words>{{"EXPIRE", "webdav:read:/dir/b.md", "90000"}}));
}

TEST_F(RevalidateTest, BrokenBodyIsDeletedAndVanishedKeySkipped) {
  redis.Cli({"SET", "webdav:read:/dir/a.md", "not json"});
  redis.Cli({"SET", "webdav:read:/dir/b.md", "gone before the GET"});
  // The key expires between the SCAN and the GET.
  override = [](const Words& w) -> std::optional<platform::valkey::Reply> {
    // Answers this one GET as if the key were missing. The key itself stays in Redis, so the check
    // below can tell that the pass did not delete it.
    if (w == Words{"GET", "webdav:read:/dir/b.md"}) {
      return platform::valkey::Reply::FromError(platform::valkey::ErrNil);
    }
    return std::nullopt;
  };
  // Neither entry gives an age to compare, so the pass must not ask the store about either path.
  int stats = store->stats;

  cache->revalidateRead();

  EXPECT_FALSE(exists("webdav:read:/dir/a.md"));
  auto failed = linesWith("process failed");
  ASSERT_EQ(failed.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The text of the parse error after it
  // is left open.
  EXPECT_EQ(failed[0].rfind("DEBUG process failed key=webdav:read:/dir/a.md err=", 0), 0u);
  EXPECT_TRUE(linesWith("/dir/b.md").empty());
  EXPECT_TRUE(exists("webdav:read:/dir/b.md"));
  EXPECT_EQ(client->sent("DEL"), (std::vector<Words>{{"DEL", "webdav:read:/dir/a.md"}}));
  EXPECT_EQ(store->stats, stats);
}

TEST_F(RevalidateTest, FailedScanEndsThePassWithItsCompletionLine) {
  struct Case {
    std::string name;
    platform::valkey::Reply reply;
    std::string err;
  };
  // A genuine reply of the wrong shape, without the cursor and key list that a SCAN returns.
  auto notScan = dial(redis.addr())->Do({"PING"});
  std::vector<Case> cases = {
      {"transport", platform::valkey::Reply::FromError(platform::errors::New("EOF")), "err=EOF"},
      {"not a scan reply", notScan, "err="},
  };
  // Gives the pass something to work on, so the zero store calls at the end show that it stopped
  // at the failed scan.
  redis.Cli({"SET", "webdav:stat:/dir/a.md", "{}"});
  for (const auto& c : cases) {
    logs.clear();
    override = [&](const Words& w) -> std::optional<platform::valkey::Reply> {
      if (w[0] == "SCAN") return c.reply;
      return std::nullopt;
    };
    cache->revalidateStat();
    auto lines = logs.lines();
    // Exactly two lines: the failure is reported once, without a retry, and the completion line
    // still follows.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0].rfind("ERROR scan failed match=webdav:stat:* " + c.err, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("DEBUG revalidation of Stat complete duration=", 0), 0u);
  }
  EXPECT_EQ(store->stats, 0);
}

TEST_F(RevalidateTest, PassWalksEveryPageOfKeys) {
  auto direct = dial(redis.addr());
  // Redis looks at about ten keys per SCAN by default, so 250 need several calls. They are written
  // over a separate connection, which keeps them out of the client's record.
  for (int i = 0; i < 250; ++i) direct->Do({"SET", "webdav:stat:/gone/" + std::to_string(i), "{}"});
  redis.Cli({"SET", "webdav:read:/other", "{}"});

  cache->revalidateStat();

  // The store knows none of the paths, so all 250 entries go. The one key left has another prefix
  // and must not be touched by this pass.
  EXPECT_EQ(redis.Cli({"DBSIZE"}), "1");
  EXPECT_EQ(linesWith("DEBUG process failed key=webdav:stat:/gone/").size(), 250u);
  auto scans = client->sent("SCAN");
  ASSERT_GT(scans.size(), 1u);
  EXPECT_EQ(scans.front(), (Words{"SCAN", "0", "MATCH", "webdav:stat:*"}));
  // Cursor 0 starts a scan and, in a reply, ends it. Sending it again would walk the keys from the
  // beginning.
  for (size_t i = 1; i < scans.size(); ++i) EXPECT_NE(scans[i][1], "0");
}

TEST_F(RevalidateTest, TickerRunsThreePassesEveryPeriod) {
  // Shares the client and the log with the fixture's cache, whose five hour period keeps it from
  // adding passes of its own.
  auto ticking = NewCachedClient(store, client, 200ms);
  EXPECT_TRUE(Eventually(
      [&] {
        return logs.count("DEBUG revalidation of readDir complete duration=") >= 2 &&
               logs.count("DEBUG revalidation of read complete duration=") >= 2 &&
               logs.count("DEBUG revalidation of Stat complete duration=") >= 2;
      },
      30s));
  // Stops the ticker before the counting, as a pass in between would make the scans and the
  // completion lines disagree.
  ticking.reset();
  // With nothing cached each pass is one SCAN from cursor 0 that comes back with cursor 0.
  std::set<Words> scans;
  for (const auto& w : client->sent("SCAN")) scans.insert(w);
  EXPECT_EQ(scans, (std::set<Words>{{"SCAN", "0", "MATCH", "webdav:readdir:*"},
                                    {"SCAN", "0", "MATCH", "webdav:read:*"},
                                    {"SCAN", "0", "MATCH", "webdav:stat:*"}}));
  for (const auto& [pattern, done] : std::vector<std::pair<std::string, std::string>>{
           {"webdav:readdir:*", "DEBUG revalidation of readDir complete"},
           {"webdav:read:*", "DEBUG revalidation of read complete"},
           {"webdav:stat:*", "DEBUG revalidation of Stat complete"}}) {
    int sent = 0;
    // The fourth word of the command is the pattern, so this counts the scans of one pass kind,
    // which must equal its completion lines.
    for (const auto& w : client->sent("SCAN")) sent += w[3] == pattern ? 1 : 0;
    EXPECT_EQ(sent, logs.count(done)) << pattern;
  }
  EXPECT_TRUE(linesWith("process failed").empty());
}

TEST_F(RevalidateTest, SuspendedPassHoldsUpNoTickAndEndsWithTheCache) {
  // Without an entry the pass would have nothing to check and would never reach the store's Stat.
  client->Do({"SET", "webdav:stat:/dir/a.md", "{}"});
  const int threads = testsupport::ThreadCount(getpid());
  // Its destructor runs when the waiting call's stack is unwound, which shows that the pass was
  // ended properly and not just abandoned.
  struct setOnUnwind {
    std::atomic<bool>& flag;
    ~setOnUnwind() { flag = true; }
  };
  std::atomic<bool> first{true};
  std::atomic<bool> unwound{false};
  auto slow = std::make_shared<memoryStore>();
  // The first information pass waits in the store the way a store waiting for its server does.
  slow->beforeStat = [&](const std::string&) {
    // The exchange returns true for the first caller alone, so one pass waits and the later ones
    // go through.
    if (!first.exchange(false)) return;
    setOnUnwind guard{unwound};
    platform::task::Sleep(1h);
  };
  auto ticking = NewCachedClient(slow, client, 200ms);
  // One more thread for the whole cache, so a waiting pass must be suspended and not hold a thread
  // of its own.
  EXPECT_EQ(testsupport::ThreadCount(getpid()), threads + 1);

  EXPECT_TRUE(
      Eventually([&] { return logs.count("DEBUG revalidation of Stat complete") >= 2; }, 30s));
  EXPECT_FALSE(first.load());
  // Two later passes have completed while the first is still asleep, so the ticks did not wait for
  // it.
  EXPECT_FALSE(unwound.load());

  ticking.reset();
  // Checked directly after the reset: destroying the cache has to end the one hour sleep and
  // unwind the pass before it returns.
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(testsupport::ThreadCount(getpid()), threads);
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
