// The client inside tasks: one connection per event loop, the commands of one turn in one write,
// and clients and loops that end in either order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/valkey.h"
#include "tests/platform/valkey/client_support.h"
#include "tests/support/fake_valkey.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace {

namespace task = morgenfeld::platform::task;
namespace valkey = morgenfeld::platform::valkey;
using morgenfeld::platform::valkey::Connect;
using morgenfeld::testsupport::Eventually;
using morgenfeld::testsupport::FakeValkey;
using morgenfeld::testsupport::RedisServer;

// Starts `perLoop` tasks on each loop, all of a loop's in one turn of it, and waits until every
// task has run `body(loop index, task index)`.
void spawnAll(const std::vector<std::unique_ptr<task::Thread>>& loops, int perLoop,
              const std::function<void(int, int)>& body) {
  std::atomic<int> left{static_cast<int>(loops.size()) * perLoop};
  task::Event done;
  for (int l = 0; l < static_cast<int>(loops.size()); ++l) {
    task::Loop& loop = loops[l]->loop();
    // A task spawned here may run at once and be the last: then this function returns before the
    // loop below has ended, so the loop must not read this function's frame.
    loop.Post([&, l, perLoop] {
      for (int i = 0; i < perLoop; ++i) {
        task::Spawn(loop, [&, l, i] {
          body(l, i);
          if (left.fetch_sub(1) == 1) done.Notify();
        });
      }
    });
  }
  done.Wait();
}

std::vector<std::unique_ptr<task::Thread>> startLoops(int n) {
  std::vector<std::unique_ptr<task::Thread>> loops;
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<task::Thread>());
  return loops;
}

// The connections the server has open, redis-cli's own included.
int serverConnections(const RedisServer& redis) {
  std::string list = redis.Cli({"CLIENT", "LIST"});
  return static_cast<int>(std::count(list.begin(), list.end(), '\n')) + 1;
}

TEST(ValkeyLoops, ManyTasksOnSeveralLoopsGetTheirOwnReplies) {
  RedisServer redis;
  auto client = Connect(redis.addr());
  auto loops = startLoops(4);
  std::atomic<int> wrong{0};
  spawnAll(loops, 200, [&](int l, int i) {
    std::string key = "loop" + std::to_string(l) + ":task" + std::to_string(i);
    // Values of different sizes, so that neighbouring replies differ in length too.
    std::string value = key + std::string(static_cast<size_t>((l * 200 + i) * 37 % 5000), 'v');
    for (int round = 0; round < 3; ++round) {
      if (client->Do({"SET", key, value + std::to_string(round)}).Err()) wrong.fetch_add(1);
      auto [got, err] = client->Do({"GET", key}).AsBytes();
      if (err || got != value + std::to_string(round)) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // One connection per loop, one of the client's own thread (made by New), one of redis-cli.
  EXPECT_EQ(serverConnections(redis), 4 + 1 + 1);
}

TEST(ValkeyLoops, CommandsOfOneTurnLeaveInOneWrite) {
  FakeValkey fake({});
  auto client = Connect(fake.addr());
  auto loops = startLoops(1);
  spawnAll(loops, 1, [&](int, int) { client->Do({"PING"}); });  // the loop's connection
  constexpr int kBatch = 64;
  std::atomic<int> answered{0};
  spawnAll(loops, kBatch, [&](int, int i) {
    auto [text, err] = client->Do({"SET", "k" + std::to_string(i), "v"}).AsText();
    if (!err && text == "PONG") answered.fetch_add(1);
  });
  EXPECT_EQ(answered.load(), kBatch);
  // New's connection sent its PING; the loop's its PING, one more, then the whole batch at once.
  auto reads = fake.CommandsPerRead();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1], (std::vector<int>{1, 1, kBatch}));
}

TEST(ValkeyLoops, ClientEndsWhileItsLoopsRun) {
  RedisServer redis;
  auto loops = startLoops(2);
  auto client = Connect(redis.addr());
  spawnAll(loops, 10, [&](int, int) { EXPECT_FALSE(client->Do({"PING"}).Err()); });
  EXPECT_EQ(serverConnections(redis), 2 + 1 + 1);
  client.reset();
  // Each loop closes its connection on its own thread.
  EXPECT_TRUE(Eventually([&] { return serverConnections(redis) == 1; }, std::chrono::seconds(10)));
  std::atomic<int> ran{0};
  spawnAll(loops, 5, [&](int, int) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 10);
}

TEST(ValkeyLoops, LoopEndsBeforeTheClient) {
  RedisServer redis;
  auto client = Connect(redis.addr());
  auto loops = startLoops(1);
  spawnAll(loops, 3, [&](int, int i) {
    EXPECT_FALSE(client->Do({"SET", "k" + std::to_string(i), "v"}).Err());
  });
  loops.clear();
  EXPECT_TRUE(
      Eventually([&] { return serverConnections(redis) == 1 + 1; }, std::chrono::seconds(10)));
  auto [value, err] = client->Do({"GET", "k2"}).AsText();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(value, "v");
}

}  // namespace
