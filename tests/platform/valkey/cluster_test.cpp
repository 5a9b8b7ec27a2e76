/*
 * Runs the Valkey client against real servers: how it finds the node of a key, follows
 * redirections, spreads commands over all primaries and copes with frozen or dead nodes. The tests
 * of the ValkeyCluster fixture share one cluster, while each gets a new client. Keys and migrated
 * slots stay behind for the next test, so each uses key names of its own and asks the cluster for
 * the current owner instead of assuming one. Tests that need a password or kill a node start their
 * own cluster, and the last two use a plain server. What the client really sent is read from the
 * nodes' own statistics.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/valkey/slots.h"
#include "internal/platform/valkey/valkey.h"
#include "tests/platform/valkey/client_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/redis_server.h"

namespace valkey = morgenfeld::platform::valkey;
using morgenfeld::testsupport::Eventually;
using morgenfeld::testsupport::FreePort;
using morgenfeld::testsupport::RedisCluster;
using morgenfeld::testsupport::RedisServer;
using valkey::Text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A failed New marks the test as failed but does not end it, and the client is then null; callers
// check it before use.
std::shared_ptr<valkey::Client> ConnectAll(const std::vector<std::string>& addresses,
                                           const std::string& password = "") {
  valkey::Options o;
  o.addresses = addresses;
  o.password = password;
  auto [client, err] = valkey::Client::New(o);
  EXPECT_FALSE(err) << err.Message();
  return client;
}

int64_t Int(const valkey::Reply& reply) {
  auto [value, err] = reply.AsInt64();
  EXPECT_FALSE(err) << err.Message();
  return value;
}

// The count of one command in the node's INFO commandstats, such as "get" or "cluster".
int64_t Calls(const std::string& stats, const std::string& command) {
  // The ":calls=" in the pattern keeps "set" from matching a longer name such as "setex". A
  // command the node has not run since its last reset has no entry and counts as 0.
  auto at = stats.find("cmdstat_" + command + ":calls=");
  if (at == std::string::npos) return 0;
  // 15 is the length of "cmdstat_" (8) plus ":calls=" (7). For "get" the number starts 18
  // characters after the match, and stoll stops at the comma behind it.
  return std::stoll(stats.substr(at + command.size() + 15));
}

// Another primary than `than`.
std::string OtherPrimary(const RedisCluster& cluster, const std::string& than) {
  for (const auto& p : cluster.Primaries()) {
    if (p != than) return p;
  }
  // Empty if `than` is the only primary.
  return "";
}

// The cluster is started once for the whole suite and deleted at its end. The client is made anew
// for each test, so nothing it learnt about slots or failed nodes carries over.
class ValkeyCluster : public testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    client_ = ConnectAll(cluster_->Addresses());
    ASSERT_TRUE(client_);
  }

  static RedisCluster* cluster_;
  std::shared_ptr<valkey::Client> client_;
};

RedisCluster* ValkeyCluster::cluster_ = nullptr;

TEST_F(ValkeyCluster, KeysLandOnThePrimaryOfTheirSlot) {
  EXPECT_TRUE(client_->IsCluster());
  EXPECT_EQ(client_->Primaries(), cluster_->Primaries());
  // The odd names try the hash tag rule: only the text between the first { and the next } is
  // hashed, if there is any. "{land}x" and "{land}y" thus share a slot, "foo{}{bar}" is hashed
  // whole because its first braces are empty, "foo{{bar}}zap" by "{bar", and "{" and "}{" whole
  // for want of a closing brace.
  const std::vector<std::string> keys = {"land:a",        "land:b",       "land:c",  "land:d",
                                         "land:e",        "{land}x",      "{land}y", "foo{}{bar}",
                                         "foo{{bar}}zap", "foo{bar}{",    "{",       "}{",
                                         "webdav:x:/",    "page:de:/ü/a", ""};
  std::set<std::string> nodes;
  for (const auto& key : keys) {
    EXPECT_EQ(valkey::SlotOf(key), cluster_->SlotOf(key)) << key;
    const std::string value = "v-" + key;
    ASSERT_EQ(Text(client_->Do({"SET", key, value})), "OK") << key;
    const std::string node = cluster_->NodeOf(key);
    nodes.insert(node);
    // Read from the owning node itself, which shows where the value was stored; the client's own
    // GET would also succeed if SET and GET went wrong in the same way.
    EXPECT_EQ(cluster_->Cli(node, {"GET", key}), value) << key;
    EXPECT_EQ(Text(client_->Do({"GET", key})), value) << key;
  }
  // The keys must reach all three primaries, or the checks above would say little about routing.
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(cluster_->NodeOf("{land}x"), cluster_->NodeOf("{land}y"));
}

TEST_F(ValkeyCluster, CommandsRoundTrip) {
  EXPECT_EQ(Text(client_->Do({"PING"})), "PONG");
  EXPECT_EQ(Text(client_->Do({"SET", "rt:k", "v", "EX", "900"})), "OK");
  EXPECT_EQ(Int(client_->Do({"EXPIRE", "rt:k", "50"})), 1);
  EXPECT_EQ(cluster_->Cli(cluster_->NodeOf("rt:k"), {"TTL", "rt:k"}), "50");
  // The replies 1 and 2, like the 1 of HSET below, need keys that did not exist before.
  EXPECT_EQ(Int(client_->Do({"INCR", "rt:n"})), 1);
  EXPECT_EQ(Int(client_->Do({"INCR", "rt:n"})), 2);
  EXPECT_EQ(Int(client_->Do({"HSET", "rt:h", "f", "x"})), 1);
  EXPECT_EQ(Text(client_->Do({"HGET", "rt:h", "f"})), "x");
  // A missing key is reported as a nil error, which tells it from a key with an empty value.
  auto [absent, nilErr] = client_->Do({"GET", "rt:absent"}).AsBytes();
  EXPECT_TRUE(valkey::IsNil(nilErr)) << absent;

  // Writes the first key and returns the second, so that swapped keys or arguments would show.
  // Both keys must lie in one slot, which the common tag {rt} ensures.
  const char* script = "redis.call('SET', KEYS[1], ARGV[1]); return redis.call('GET', KEYS[2])";
  client_->Do({"SET", "{rt}b", "before"});
  EXPECT_EQ(Text(client_->Do({"EVAL", script, "2", "{rt}a", "{rt}b", "set"})), "before");
  EXPECT_EQ(Text(client_->Do({"GET", "{rt}a"})), "set");
  // Without keys there is no slot to go by, and the client has to choose a node itself.
  EXPECT_EQ(Int(client_->Do({"EVAL", "return 7", "0"})), 7);
  // Without the tag the two keys fall into different slots, and the call must end in an error
  // instead of running on one node.
  auto crossErr = client_->Do({"EVAL", script, "2", "rt:a", "rt:b", "x"}).Err();
  ASSERT_TRUE(crossErr);
  EXPECT_NE(crossErr.Message().find("different cluster slots"), std::string::npos);
}

TEST_F(ValkeyCluster, UnlinkOfKeysAcrossSlotsGivesTheSum) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("unlink:" + std::to_string(i));
  for (const auto& key : keys) client_->Do({"SET", key, "x"});
  // The views point into `keys`, which must not change until the call is done.
  std::vector<std::string_view> words = {"UNLINK"};
  words.insert(words.end(), keys.begin(), keys.end());
  words.push_back("unlink:absent");
  // A cluster node refuses a command whose keys lie in several slots, so the client has to divide
  // it and add up the replies: 40 keys that exist and one that does not give 40.
  EXPECT_EQ(Int(client_->Do(std::span<const std::string_view>(words))), 40);
  for (const auto& key : keys)
    EXPECT_EQ(cluster_->Cli(cluster_->NodeOf(key), {"EXISTS", key}), "0");
  client_->Do({"SET", "unlink:one", "x"});
  EXPECT_EQ(Int(client_->Do({"DEL", "unlink:one", "unlink:absent"})), 1);
}

TEST_F(ValkeyCluster, ScanSeesEveryKeyOfEveryPrimaryOnce) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 400; ++i) {
    client_->Do({"SET", "scan:" + std::to_string(i), "x"});
    // Must not be found: the pattern has to match the whole name, and these begin with "no".
    client_->Do({"SET", "noscan:" + std::to_string(i), "x"});
  }
  uint64_t cursor = 0;
  int pages = 0;
  // To the caller the primaries look like one keyspace: the cursor may become 0 only after the
  // last of them has been scanned.
  do {
    auto [next, keys, err] =
        client_->Do({"SCAN", std::to_string(cursor), "MATCH", "scan:*", "COUNT", "10"}).AsScan();
    ASSERT_FALSE(err) << err.Message();
    for (const auto& key : keys) ++seen[key];
    cursor = next;
    // Ends the test if the cursor never returns to 0.
    ASSERT_LT(++pages, 10000);
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), 400u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  // More pages than primaries: the cursor also has to resume in the middle of a node, not just
  // step from one to the next.
  EXPECT_GT(pages, 3);
}

TEST_F(ValkeyCluster, MovedAfterAMigrationIsFollowedAndLearnt) {
  const std::string key = "moved:key";
  ASSERT_EQ(Text(client_->Do({"SET", key, "v"})), "OK");
  const std::string from = cluster_->NodeOf(key);
  const std::string to = OtherPrimary(*cluster_, from);
  cluster_->MigrateSlot(cluster_->SlotOf(key), from, to);
  // The client still has the old owner on its map, and the caller sees the value, not the
  // redirection.
  EXPECT_EQ(Text(client_->Do({"GET", key})), "v");
  // The map now names the new owner: no further GET reaches the old one.
  cluster_->Cli(from, {"CONFIG", "RESETSTAT"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(client_->Do({"GET", key})), "v");
  // A redirected command counts as an error of the old owner, not as a call.
  const std::string errors = cluster_->Cli(from, {"INFO", "errorstats"});
  EXPECT_EQ(errors.find("errorstat_MOVED"), std::string::npos) << errors;
  // At least 3, not exactly: only the old owner's statistics were reset, so the new one also
  // counts earlier GETs.
  EXPECT_EQ(Calls(cluster_->Cli(to, {"INFO", "commandstats"}), "get") >= 3, true);
}

// The map is read again every few seconds: a slot that moved while the client never met it is
// known before the first call for it, which then goes to the new owner at once.
TEST_F(ValkeyCluster, AMovedSlotIsLearntWithoutARedirection) {
  const std::string key = "learnt:key";
  ASSERT_EQ(Text(client_->Do({"SET", key, "v"})), "OK");
  const std::string from = cluster_->NodeOf(key);
  const std::string to = OtherPrimary(*cluster_, from);
  cluster_->MigrateSlot(cluster_->SlotOf(key), from, to);
  cluster_->Cli(from, {"CONFIG", "RESETSTAT"});
  // Longer than the interval at which the map is read again. The client gets no call meanwhile, so
  // it can't learn of the move from a redirection.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(Text(client_->Do({"GET", key})), "v");
  const std::string errors = cluster_->Cli(from, {"INFO", "errorstats"});
  EXPECT_EQ(errors.find("errorstat_MOVED"), std::string::npos) << errors;
}

TEST_F(ValkeyCluster, AskInTheMiddleOfAMigrationIsFollowed) {
  std::vector<std::string> keys;
  // The common tag puts all 20 keys into one slot, so that a migration can be stopped with some of
  // them moved.
  for (int i = 0; i < 20; ++i) keys.push_back("{ask}" + std::to_string(i));
  for (const auto& key : keys) client_->Do({"SET", key, "v" + key});
  const int slot = cluster_->SlotOf(keys.front());
  const std::string from = cluster_->NodeOf(keys.front());
  const std::string to = OtherPrimary(*cluster_, from);
  cluster_->BeginMigration(slot, from, to);
  // Now 8 keys are at the target and 12 at the source, which still owns the slot and answers ASK
  // for those that have left.
  ASSERT_EQ(cluster_->MoveKeys(slot, from, to, 8), 8);
  cluster_->Cli(to, {"CONFIG", "RESETSTAT"});
  for (const auto& key : keys) EXPECT_EQ(Text(client_->Do({"GET", key})), "v" + key) << key;
  const std::string stats = cluster_->Cli(to, {"INFO", "commandstats"});
  // ASKING holds for just the next command, so each of the 8 moved keys needs its own before its
  // GET. An ASK says nothing about the slot as a whole: the other 12 keys are still served by the
  // source, and the target's GET count stays at 8.
  EXPECT_EQ(Calls(stats, "asking"), 8);
  EXPECT_EQ(Calls(stats, "get"), 8);
  cluster_->FinishMigration(slot, from, to);
  for (const auto& key : keys) EXPECT_EQ(Text(client_->Do({"GET", key})), "v" + key) << key;
}

TEST_F(ValkeyCluster, AFrozenPrimaryIsBypassedAlone) {
  const std::string key = "frozen:key";
  ASSERT_EQ(Text(client_->Do({"SET", key, "v"})), "OK");
  const std::string frozen = cluster_->NodeOf(key);
  std::string otherKey;
  // Tries names until one belongs to another primary; this ends because the slots are spread over
  // several.
  for (int i = 0; otherKey.empty(); ++i) {
    std::string k = "frozen:other" + std::to_string(i);
    if (cluster_->NodeOf(k) != frozen) otherKey = k;
  }
  client_->Do({"SET", otherKey, "o"});
  cluster_->Pause(frozen);
  auto start = Clock::now();
  // Outcomes and times are only stored here and checked after Resume, so the node stays frozen no
  // longer than the three calls take.
  const bool missed = static_cast<bool>(client_->Do({"GET", key}).Err());
  const auto firstTook = Clock::now() - start;
  start = Clock::now();
  const bool bypassed = static_cast<bool>(client_->Do({"GET", key}).Err());
  const auto secondTook = Clock::now() - start;
  auto [other, otherErr] = client_->Do({"GET", otherKey}).AsBytes();
  cluster_->Resume(frozen);
  // The reply deadline (200 ms) ends the first call; the second fails at once, and the other
  // primaries go on answering.
  EXPECT_TRUE(missed);
  EXPECT_LT(firstTook, std::chrono::milliseconds(400));
  EXPECT_TRUE(bypassed);
  EXPECT_LT(secondTook, std::chrono::milliseconds(50));
  EXPECT_FALSE(otherErr) << otherErr.Message();
  EXPECT_EQ(other, "o");
  // Repeated because the client may go on refusing calls for this node for a moment after it
  // answers again.
  EXPECT_TRUE(Eventually(
      [&] {
        return !client_->Do({"GET", key}).Err();
      },
      std::chrono::seconds(5)));
}

TEST_F(ValkeyCluster, AFirstAddressThatIsDownIsSkipped) {
  // Nothing listens on the free port, so New has to go on to the next address.
  std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(FreePort())};
  for (const auto& a : cluster_->Addresses()) addresses.push_back(a);
  auto client = ConnectAll(addresses);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsCluster());
  EXPECT_EQ(Text(client->Do({"SET", "down:first", "x"})), "OK");
}

// Only a cluster node redirects: a single address that does is taken for one of a cluster, whose
// slot map is read once, and every key then goes to its own primary.
TEST_F(ValkeyCluster, OneAddressThatRedirectsIsTakenForTheCluster) {
  const std::string seed = cluster_->Primaries().front();
  auto client = ConnectAll({seed});
  ASSERT_TRUE(client);
  // With one address the client starts as if for a plain server; the first redirection in the loop
  // below changes that.
  EXPECT_FALSE(client->IsCluster());
  // The seed owns only part of the slots, so 30 keys without a common tag are bound to include
  // some it redirects.
  for (int i = 0; i < 30; ++i) {
    const std::string key = "one-address:" + std::to_string(i);
    EXPECT_EQ(Text(client->Do({"SET", key, "v"})), "OK") << key;
    EXPECT_EQ(Text(client->Do({"GET", key})), "v") << key;
  }
  EXPECT_TRUE(client->IsCluster());
  EXPECT_EQ(client->Primaries(), cluster_->Primaries());
}

TEST(ValkeyClusterAuth, PasswordIsSentToEveryNode) {
  const std::string password = "cl0ster pass";
  RedisCluster cluster(password);
  auto client = ConnectAll(cluster.Addresses(), password);
  ASSERT_TRUE(client);
  // The keys have no common tag and can go to different nodes, each of which demands the password
  // on its own connection.
  for (const std::string key : {"pw:a", "pw:b", "pw:c", "pw:d", "pw:e"}) {
    EXPECT_EQ(Text(client->Do({"SET", key, "x"})), "OK") << key;
  }
  EXPECT_EQ(Text(client->Do({"PING"})), "PONG");

  valkey::Options o;
  o.addresses = cluster.Addresses();
  o.password = "wrong secret";
  auto [refused, err] = valkey::Client::New(o);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(err);
  // rfind from position 0 finds only a match at the very start. The server's error is passed on,
  // but neither password may appear in it.
  EXPECT_EQ(err.Message().rfind("WRONGPASS", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find("wrong secret"), std::string::npos);
  EXPECT_EQ(err.Message().find(password), std::string::npos);
}

TEST(ValkeyClusterFailover, CallsFailFastThenReachThePromotedReplica) {
  RedisCluster cluster;
  auto client = ConnectAll(cluster.Addresses());
  ASSERT_TRUE(client);
  const std::string key = "failover:key";
  ASSERT_EQ(Text(client->Do({"SET", key, "v"})), "OK");
  const std::string primary = cluster.NodeOf(key);
  // A key of another primary, which goes on answering meanwhile.
  std::string survivorKey;
  for (int i = 0; survivorKey.empty(); ++i) {
    std::string k = "failover:other" + std::to_string(i);
    if (cluster.NodeOf(k) != primary) survivorKey = k;
  }
  client->Do({"SET", survivorKey, "s"});
  ASSERT_EQ(cluster.Cli(primary, {"WAIT", "1", "2000"}), "1");
  // Replication is asynchronous: a primary killed too early could take the key with it, and the
  // promoted replica would never return "v".
  ASSERT_TRUE(Eventually([&] { return cluster.Replicated(primary); }, std::chrono::seconds(5)));
  cluster.KillPrimary(primary);

  // Until the replica takes over, calls for the lost slots fail well within the deadlines.
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    EXPECT_TRUE(client->Do({"GET", key}).Err());
    // Below the 200 ms reply deadline, so the client must notice the dead node and not wait for a
    // reply each time.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(Text(client->Do({"GET", survivorKey})), "s");
  }
  cluster.WaitForFailover();
  std::string last;
  // The new owner is known to the cluster before the client has learnt of it, hence the retries.
  // `last` keeps the latest value or error for the failure message.
  EXPECT_TRUE(Eventually(
      [&] {
        auto [value, err] = client->Do({"GET", key}).AsBytes();
        last = err ? err.Message() : value;
        return !err && value == "v";
      },
      std::chrono::seconds(10)))
      << last;
  EXPECT_EQ(client->Primaries(), cluster.Primaries());
}

TEST(ValkeyClusterPlain, OneAddressSendsNoClusterCommand) {
  RedisServer redis;
  auto client = ConnectAll({redis.addr()});
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsCluster());
  EXPECT_EQ(client->Primaries(), std::vector<std::string>{redis.addr()});
  EXPECT_EQ(Text(client->Do({"SET", "k", "v"})), "OK");
  EXPECT_EQ(Text(client->Do({"PING"})), "PONG");
  // One of the two keys exists, so the plain server's count is 1.
  EXPECT_EQ(Int(client->Do({"UNLINK", "k", "k2"})), 1);
  const std::string stats = redis.Cli({"INFO", "commandstats"});
  // The server is new and its counts start at 0: no CLUSTER command was sent, and the SET went out
  // just once.
  EXPECT_EQ(Calls(stats, "cluster"), 0);
  EXPECT_EQ(Calls(stats, "set"), 1);
}

TEST(ValkeyClusterPlain, SeveralAddressesOfAPlainServerWorkAsOne) {
  RedisServer redis;
  const std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(FreePort()),
                                              redis.addr()};
  auto client = ConnectAll(addresses);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsCluster());
  // The addresses stay as given, including the one where nothing listens; in a cluster the list
  // would come from the slot map.
  EXPECT_EQ(client->Primaries(), addresses);
  EXPECT_EQ(Text(client->Do({"SET", "k", "v"})), "OK");
  EXPECT_EQ(Text(client->Do({"GET", "k"})), "v");
  for (int i = 0; i < 30; ++i) client->Do({"SET", "s" + std::to_string(i), "x"});
  std::set<std::string> got;
  uint64_t cursor = 0;
  do {
    auto page = client->Do({"SCAN", std::to_string(cursor), "MATCH", "s*", "COUNT", "5"}).AsScan();
    ASSERT_FALSE(page.err) << page.err.Message();
    // A set, so a key that two pages return counts once. The pattern leaves out "k", and 30 names
    // remain.
    got.insert(page.keys.begin(), page.keys.end());
    cursor = page.cursor;
  } while (cursor != 0);
  EXPECT_EQ(got.size(), 30u);
}

}  // namespace
