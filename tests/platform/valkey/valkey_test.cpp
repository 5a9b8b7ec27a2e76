/*
 * Runs the client against real servers, with a separate RedisServer for each test. Commands go
 * through Client::Do, and the returned Reply is converted to the wanted kind, which yields either
 * a value or an error. Where the server's state matters, redis-cli reads it independently of the
 * client. Tests that need the error of a failed start, or special options, call Client::New
 * directly; the restart tests stop the server under a live client to see how its calls fail and
 * recover.
 */
#include "internal/platform/valkey/valkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/platform/valkey/client_support.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace valkey = morgenfeld::platform::valkey;
using morgenfeld::testsupport::Eventually;
using morgenfeld::testsupport::FreePort;
using morgenfeld::testsupport::RedisServer;

using valkey::Connect;
using valkey::Text;

TEST(ValkeyClient, CommandsAndReplyKinds) {
  RedisServer redis;
  auto client = Connect(redis.addr());

  EXPECT_EQ(Text(client->Do({"SET", "k", "v", "EX", "90000"})), "OK");
  EXPECT_EQ(Text(client->Do({"GET", "k"})), "v");
  // Asking through redis-cli shows that the EX argument took effect on the server.
  EXPECT_EQ(redis.Cli({"TTL", "k"}), "90000");

  // A missing key and an empty value both give empty bytes; only the nil error tells them apart.
  auto [missing, nilErr] = client->Do({"GET", "absent"}).AsBytes();
  EXPECT_TRUE(valkey::IsNil(nilErr));
  EXPECT_EQ(missing, "");

  client->Do({"SET", "empty", ""});
  auto [empty, emptyErr] = client->Do({"GET", "empty"}).AsBytes();
  EXPECT_FALSE(emptyErr) << emptyErr.Message();
  EXPECT_EQ(empty, "");

  // The value holds each byte from 0 to 255, then a line ending between two NULs, 260 bytes in
  // total. Code that stopped at a NUL or a CRLF would cut it short. The explicit length of 4 is
  // needed because a plain literal would end at its first NUL.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += std::string("\0\r\n\0", 4);
  client->Do({"SET", "bin", binary});
  auto [gotBinary, binErr] = client->Do({"GET", "bin"}).AsBytes();
  EXPECT_FALSE(binErr);
  EXPECT_EQ(gotBinary, binary);
  const valkey::Reply binReply = client->Do({"GET", "bin"});
  EXPECT_EQ(binReply.AsView().value(), binary);

  EXPECT_EQ(client->Do({"EXPIRE", "k", "50"}).AsInt64().value(), 1);
  EXPECT_EQ(redis.Cli({"TTL", "k"}), "50");
  EXPECT_EQ(client->Do({"DEL", "k"}).AsInt64().value(), 1);
  EXPECT_EQ(redis.Cli({"EXISTS", "k"}), "0");

  // An error reply and a reply of the wrong kind are errors, but not the nil reply.
  client->Do({"RPUSH", "list", "a"});
  auto [_, typeErr] = client->Do({"GET", "list"}).AsBytes();
  ASSERT_TRUE(typeErr);
  EXPECT_FALSE(valkey::IsNil(typeErr));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(typeErr.Message().rfind("WRONGTYPE", 0), 0u) << typeErr.Message();
  // DEL answers with the integer 0 here, and AsBytes refuses it instead of converting it to text.
  auto [__, intErr] = client->Do({"DEL", "nothing"}).AsBytes();
  EXPECT_TRUE(intErr);
  EXPECT_FALSE(valkey::IsNil(intErr));
  // The key was deleted above, so the reply is nil and no scan page can be read from it.
  EXPECT_TRUE(client->Do({"GET", "k"}).AsScan().err);
}

TEST(ValkeyClient, ScanWalksAllMatchingKeysPageByPage) {
  RedisServer redis;
  auto client = Connect(redis.addr());
  // Holds only the 300 matching keys; the 300 others written alongside must be filtered out by
  // MATCH.
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string key = "webdav:read:/f" + std::to_string(i);
    want.insert(key);
    client->Do({"SET", key, "x"});
    client->Do({"SET", "other:" + std::to_string(i), "x"});
  }
  // A set, because SCAN may return the same key more than once.
  std::set<std::string> got;
  uint64_t cursor = 0;
  int pages = 0;
  // Cursor 0 both starts a scan and marks its end, so the test comes after the first page. A page
  // may be empty while the cursor is not 0, so the number of keys cannot decide when to stop.
  do {
    auto [next, keys, err] =
        client->Do({"SCAN", std::to_string(cursor), "MATCH", "webdav:read:*"}).AsScan();
    ASSERT_FALSE(err) << err.Message();
    got.insert(keys.begin(), keys.end());
    cursor = next;
    ++pages;
  } while (cursor != 0);
  EXPECT_EQ(got, want);
  // With a single page the loop would never have passed a returned cursor back.
  EXPECT_GT(pages, 1);
}

TEST(ValkeyClient, Authentication) {
  // The password contains a space, so it must reach the server as one argument.
  RedisServer redis("s3cret pass");
  auto good = Connect(redis.addr(), [](auto& o) { o.password = "s3cret pass"; });
  ASSERT_TRUE(good);
  EXPECT_EQ(Text(good->Do({"PING"})), "PONG");

  struct Case {
    std::string password;
    std::string prefix;
  };
  // The server's own error must come back from New, so that a refused password can be told from a
  // missing one.
  for (const Case& c : {Case{"wrong", "WRONGPASS"}, Case{"", "NOAUTH"}}) {
    valkey::Options o;
    o.addresses = {redis.addr()};
    o.password = c.password;
    auto [client, err] = valkey::Client::New(o);
    EXPECT_FALSE(client);
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    // Error texts may end up in logs, so neither the server's password nor the one tried may
    // appear in them.
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
    // An empty string is found at position 0 of any text, so the check below would fail for it.
    if (!c.password.empty()) {
      EXPECT_EQ(err.Message().find(c.password), std::string::npos);
    }
  }
}

TEST(ValkeyClient, UnreachableAddress) {
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  valkey::Options o;
  o.addresses = {addr};
  auto [client, err] = valkey::Client::New(o);
  EXPECT_FALSE(client);
  EXPECT_EQ(err.Message(), "dial tcp " + addr + ": connect: connection refused");

  // The first reachable address of the list is used; a name is looked up.
  RedisServer redis;
  for (const std::string& reachable : {redis.addr(), "localhost:" + std::to_string(redis.port())}) {
    // The refused address comes first, so success shows that New went on to the next one.
    o.addresses = {addr, reachable};
    auto [second, secondErr] = valkey::Client::New(o);
    ASSERT_FALSE(secondErr) << reachable << ": " << secondErr.Message();
    EXPECT_EQ(Text(second->Do({"PING"})), "PONG");
  }
}

// Each thread writes only keys with its own number, so a GET must return what that thread has just
// set; anything else means that replies were mixed up between callers. The key repeats every 7
// rounds, but the value's length changes: for t=1, i=5 it has 136 trailing letters, and 143 at
// i=12. Mismatches are counted atomically and checked after the threads are joined.
TEST(ValkeyClient, ConcurrentThreadsGetTheirOwnReplies) {
  RedisServer redis;
  auto client = Connect(redis.addr());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i % 7);
        // Values of different sizes, so that replies of neighbours differ in length too.
        std::string value = key + std::string(static_cast<size_t>((t * 131 + i) % 3000), 'v');
        client->Do({"SET", key, value});
        auto [got, err] = client->Do({"GET", key}).AsBytes();
        if (err || got != value) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ValkeyClient, ServerRestartFailsThenReconnectsWithAuth) {
  RedisServer redis("pw");
  auto client = Connect(redis.addr(), [](auto& o) { o.password = "pw"; });
  ASSERT_TRUE(client);
  EXPECT_EQ(Text(client->Do({"SET", "a", "1"})), "OK");
  redis.Stop();
  // Both calls must return an error while the server is down, not wait for it to come back.
  EXPECT_TRUE(client->Do({"GET", "a"}).Err());
  EXPECT_TRUE(client->Do({"GET", "a"}).Err());
  redis.Start();
  // The new connection authenticates again: without AUTH the server would answer NOAUTH.
  EXPECT_TRUE(Eventually(
      [&] {
        // Writing a new value keeps the final GET from depending on data that survived the
        // restart.
        return !client->Do({"SET", "a", "2"}).Err();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(Text(client->Do({"GET", "a"})), "2");
}

TEST(ValkeyClient, FailedDialIsNotRepeatedAtOnce) {
  RedisServer redis;
  valkey::Options o;
  o.addresses = {redis.addr()};
  // The pause far outlasts the calls below, so the last PING falls within it and must get the
  // stored dial error.
  o.redialPause = std::chrono::seconds(30);
  auto [client, err] = valkey::Client::New(o);
  ASSERT_FALSE(err);
  redis.Stop();
  client->Do({"PING"});  // finds the connection closed
  auto first = client->Do({"PING"}).Err();
  auto second = client->Do({"PING"}).Err();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "dial tcp " + redis.addr() + ": connect: connection refused");
  // The same error value: the second call did not dial again.
  EXPECT_TRUE(first == second);
}
