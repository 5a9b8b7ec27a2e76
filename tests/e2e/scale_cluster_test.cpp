// Two content-mode instances on a real six-node Redis Cluster and a real Apache store: the
// cache's keys spread over the three primaries and every warm read is a hit, a slot that moves
// under load is followed, the admin flush empties every primary, and a killed primary (in a
// cluster with a password) costs the site its cache only until its replica takes over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_cluster.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// The entry every request for /de/kueste reads.
constexpr const char* kPageKey = "webdav:read:/kueste/index.md";

std::string Joined(const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& a : addresses) list += (list.empty() ? "" : ",") + a;
  return list;
}

// A content site whose instances read the cache for every request (no answers kept), over
// `cluster`, with the admin listener on `adminPort`.
SiteOptions OnCluster(const ts::RedisCluster& cluster, int adminPort,
                      const std::string& password = "") {
  SiteOptions options;
  options.valkey = false;
  options.env = {{"SITE_MODE", "content"},
                 {"ANSWER_MEMORY", "0"},
                 {"LOG_LEVEL", "info"},
                 {"WATCH_PERIOD", "1h"},
                 {"VALKEY_ADDR", Joined(cluster.Addresses())},
                 {"VALKEY_PASSWORD", password},
                 {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}};
  return options;
}

double Misses(int adminPort) { return AdminMetric(adminPort, "morgenfeld_cache_misses_total"); }

// The cache's keys a node holds.
std::vector<std::string> CacheKeys(const ts::RedisCluster& cluster, const std::string& node) {
  std::vector<std::string> keys;
  std::string listed = cluster.Cli(node, {"--scan", "--pattern", "webdav:*"});
  size_t start = 0;
  while (start < listed.size()) {
    size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    if (end > start) keys.push_back(listed.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

// Every sample page on `port`, in both languages; the number of answers that were not 200.
int VisitAll(int port) {
  int failed = 0;
  for (const std::string& page : SamplePages()) {
    for (const char* lang : {"/de/", "/en/"}) {
      failed += ts::Request(port, "GET", lang + page, {}).status != 200;
    }
  }
  return failed;
}

// Requests /de/kueste on every port in turn on a thread of its own until it goes, counting the
// answers that were not 200.
class Load {
 public:
  explicit Load(std::vector<int> ports)
      : thread_([this, ports] {
          while (!stop_) {
            for (int port : ports) {
              ++requests_;
              failed_ += ts::Request(port, "GET", "/de/kueste", {}).status != 200;
            }
          }
        }) {}
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int requests() const { return requests_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class SiteOnCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new ts::RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // Starts the site's two instances and warms both.
  void SetUp() override {
    site_ = std::make_unique<SiteStack>(OnCluster(*cluster_, admin_));
    other_ = site_->AddInstance({{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(otherAdmin_)}});
    for (int port : {site_->port(), other_}) ASSERT_EQ(VisitAll(port), 0);
  }

  static ts::RedisCluster* cluster_;
  const int admin_ = ts::FreePort();
  const int otherAdmin_ = ts::FreePort();
  std::unique_ptr<SiteStack> site_;
  int other_ = 0;
};

ts::RedisCluster* SiteOnCluster::cluster_ = nullptr;

TEST_F(SiteOnCluster, KeysSpreadOverThePrimariesAndEveryWarmReadHits) {
  for (const std::string& primary : cluster_->Primaries()) {
    const std::vector<std::string> keys = CacheKeys(*cluster_, primary);
    EXPECT_GT(keys.size(), 3u) << primary;
    for (const std::string& key : keys) EXPECT_EQ(cluster_->NodeOf(key), primary) << key;
  }
  const double misses = Misses(admin_), otherMisses = Misses(otherAdmin_);
  ASSERT_GE(misses, 0);
  for (int port : {site_->port(), other_}) ASSERT_EQ(VisitAll(port), 0);
  EXPECT_EQ(Misses(admin_), misses);
  EXPECT_EQ(Misses(otherAdmin_), otherMisses);
}

TEST_F(SiteOnCluster, ASlotMovedUnderLoadIsFollowedWithoutAMiss) {
  const int slot = cluster_->SlotOf(kPageKey);
  const std::string from = cluster_->NodeOf(kPageKey);
  std::string to;
  for (const std::string& p : cluster_->Primaries()) {
    if (p != from) to = p;
  }
  const double misses = Misses(admin_) + Misses(otherAdmin_);
  Load load({site_->port(), other_});
  std::this_thread::sleep_for(200ms);
  cluster_->BeginMigration(slot, from, to);
  std::this_thread::sleep_for(200ms);
  // The page's entry on the new node while the slot is still the old one's: reads are asked
  // there (ASK).
  EXPECT_GE(cluster_->MoveKeys(slot, from, to, 100), 1);
  std::this_thread::sleep_for(300ms);
  cluster_->FinishMigration(slot, from, to);
  // Then the slot is the new node's (MOVED, once).
  std::this_thread::sleep_for(300ms);
  load.Stop();
  EXPECT_GT(load.requests(), 20);
  EXPECT_EQ(load.failed(), 0);
  EXPECT_EQ(cluster_->NodeOf(kPageKey), to);
  EXPECT_EQ(Misses(admin_) + Misses(otherAdmin_), misses);
}

TEST_F(SiteOnCluster, TheAdminFlushEmptiesEveryPrimary) {
  size_t cached = 0;
  for (const std::string& primary : cluster_->Primaries()) {
    cached += CacheKeys(*cluster_, primary).size();
  }
  ASSERT_GT(cached, 0u);
  const ts::HttpResponse flush = ts::Request(admin_, "POST", "/cache/flush", {});
  EXPECT_EQ(flush.status, 200);
  EXPECT_EQ(flush.body, "deleted " + std::to_string(cached) + " keys\n");
  // Only the change counter is back: the flush is a change that every instance hears of.
  for (const std::string& primary : cluster_->Primaries()) {
    for (const std::string& key : CacheKeys(*cluster_, primary)) {
      EXPECT_EQ(key, "webdav:changed") << primary;
    }
  }
}

bool Shows(int port, const std::string& target, const std::string& text) {
  return ts::Request(port, "GET", target, {}).body.find(text) != std::string::npos;
}

// With answers kept in memory, an edit that one instance's watch finds reaches the other through
// the tracking of every primary.
TEST(SiteOnClusterKeepingAnswers, AnEditReachesTheKeptAnswersOfBothInstances) {
  ts::RedisCluster cluster;
  const int admin = ts::FreePort(), otherAdmin = ts::FreePort();
  SiteOptions options = OnCluster(cluster, admin);
  options.env.erase("ANSWER_MEMORY");
  options.env["WATCH_PERIOD"] = "1s";
  SiteStack site(options);
  const int other = site.AddInstance({{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(otherAdmin)}});
  const std::vector<std::pair<int, int>> instances = {{site.port(), admin}, {other, otherAdmin}};
  std::string text = SampleFile("kueste/index.md");
  for (int edit = 1; edit <= 2; ++edit) {
    for (auto [port, adminPort] : instances) {
      const double kept = AdminMetric(adminPort, "morgenfeld_answers_hits_total");
      for (int i = 0; i < 3; ++i) ASSERT_EQ(ts::Request(port, "GET", "/de/kueste", {}).status, 200);
      EXPECT_GT(AdminMetric(adminPort, "morgenfeld_answers_hits_total"), kept)
          << "answers are kept on the instance of port " << port;
    }
    const std::string word = "Brandung" + std::to_string(edit);
    text.replace(0, text.find('\n'), "# Küste " + word);
    site.webdav().Put("kueste/index.md", text);
    // One watch period for a pass to find it, one more for the pass already under way.
    for (auto [port, adminPort] : instances) {
      EXPECT_TRUE(ts::Eventually([&] { return Shows(port, "/de/kueste", word); }, 3s))
          << "edit " << edit << " on the instance of port " << port;
    }
  }
}

TEST(SiteOnClusterWithAPassword, AKilledPrimaryCostsTheCacheOnlyUntilItsReplicaTakesOver) {
  const std::string password = "cluster-pw-7";
  ts::RedisCluster cluster(password);
  const int admin = ts::FreePort();
  SiteStack site(OnCluster(cluster, admin, password));
  ASSERT_EQ(VisitAll(site.port()), 0);
  const double warm = Misses(admin);
  ASSERT_EQ(VisitAll(site.port()), 0);
  ASSERT_EQ(Misses(admin), warm) << "every read a hit once warm";

  cluster.KillPrimary(cluster.NodeOf(kPageKey));
  Load load({site.port()});
  cluster.WaitForFailover();
  // Until the site has learnt the new primary, the page comes from the store.
  EXPECT_TRUE(ts::Eventually(
      [&] {
        const double before = Misses(admin);
        return VisitAll(site.port()) == 0 && Misses(admin) == before;
      },
      15s))
      << "the cache is used again after the failover";
  load.Stop();
  EXPECT_EQ(load.failed(), 0) << "of " << load.requests();
  EXPECT_EQ(site.Log().find(password), std::string::npos);
}

}  // namespace
}  // namespace morgenfeld::e2e
