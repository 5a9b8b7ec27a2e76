// A server that stops answering, or goes away and comes back: no call waits much past the reply
// deadline, calls fail at once while the client bypasses the server, and the server is used
// again once it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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
namespace ts = morgenfeld::testsupport;
using morgenfeld::platform::valkey::Connect;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kDeadline{200};
constexpr milliseconds kBackoff{500};
// Room for a busy machine on top of the deadline; far below what a silence timer of seconds, or
// one deadline per command of a page, would add.
constexpr milliseconds kMargin{500};

void stallOptions(valkey::Options& o) {
  o.replyTimeout = kDeadline;
  o.backoff = kBackoff;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

struct Timed {
  valkey::Reply reply;
  milliseconds took;
};

Timed timedDo(const valkey::Client& client, std::initializer_list<std::string_view> words) {
  auto start = Clock::now();
  valkey::Reply reply = client.Do(words);
  return {reply, since(start)};
}

TEST(ValkeyStall, ServerThatNeverAnswersFailsNew) {
  ts::FakeValkey silent({ts::FakeValkey::Mode::silent});
  valkey::Options o;
  o.addresses = {silent.addr()};
  o.replyTimeout = kDeadline;
  auto start = Clock::now();
  auto [client, err] = valkey::Client::New(o);
  EXPECT_FALSE(client);
  EXPECT_EQ(err.Message(), "read tcp " + silent.addr() + ": i/o timeout");
  EXPECT_LT(since(start), kDeadline + kMargin);
}

TEST(ValkeyStall, CallsFailWithinTheDeadlineThenAtOnceUntilTheServerAnswers) {
  enum Kind { frozen, silent, dripping };
  for (Kind kind : {frozen, silent, dripping}) {
    SCOPED_TRACE(kind == frozen ? "SIGSTOP" : kind == silent ? "silent" : "dripping");
    std::unique_ptr<ts::RedisServer> redis;
    std::unique_ptr<ts::FakeValkey> fake;
    if (kind == frozen) {
      redis = std::make_unique<ts::RedisServer>();
    } else {
      // Bytes come faster than the deadline, so only a deadline on the whole reply ends the wait.
      fake = std::make_unique<ts::FakeValkey>(
          ts::FakeValkey::Options{ts::FakeValkey::Mode::answer, milliseconds(50)});
    }
    std::string addr = redis ? redis->addr() : fake->addr();
    auto client = Connect(addr, stallOptions);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Do({"PING"}).Err());

    if (redis) redis->Pause();
    if (fake)
      fake->SetMode(kind == silent ? ts::FakeValkey::Mode::silent : ts::FakeValkey::Mode::drip);
    Timed first = timedDo(*client, {"PING"});
    ASSERT_TRUE(first.reply.Err());
    EXPECT_EQ(first.reply.Err().Message(), "read tcp " + addr + ": i/o timeout");
    EXPECT_GE(first.took, kDeadline);
    EXPECT_LT(first.took, kDeadline + kMargin);

    // The back-off, then checks in the background that meet the same stall: calls never wait.
    auto until = Clock::now() + 3 * kBackoff;
    while (Clock::now() < until) {
      Timed t = timedDo(*client, {"PING"});
      EXPECT_TRUE(t.reply.Err());
      EXPECT_LT(t.took, kDeadline);
      std::this_thread::sleep_for(milliseconds(20));
    }

    if (redis) redis->Resume();
    if (fake) fake->SetMode(ts::FakeValkey::Mode::answer);
    auto thawed = Clock::now();
    EXPECT_TRUE(
        ts::Eventually([&] { return !client->Do({"PING"}).Err(); }, std::chrono::seconds(10)));
    EXPECT_LT(since(thawed), kBackoff + kDeadline + kMargin);
  }
}

TEST(ValkeyStall, ServerRestartUnderConcurrentUse) {
  ts::RedisServer redis;
  auto client = Connect(redis.addr(), stallOptions);
  std::vector<std::unique_ptr<task::Thread>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<task::Thread>());

  constexpr int kTasks = 8;
  std::atomic<bool> stop{false};
  std::atomic<bool> restarted{false};
  std::atomic<int64_t> longest{0};
  std::atomic<int> failures{0};
  std::atomic<int> okAfterRestart{0};
  std::atomic<int> left{static_cast<int>(loops.size()) * kTasks};
  task::Event done;
  for (size_t l = 0; l < loops.size(); ++l) {
    for (int i = 0; i < kTasks; ++i) {
      task::Spawn(loops[l]->loop(), [&, l, i] {
        std::string key = "l" + std::to_string(l) + ":" + std::to_string(i);
        while (!stop.load()) {
          bool after = restarted.load();
          auto start = Clock::now();
          bool ok = !client->Do({"SET", key, "v"}).Err() && !client->Do({"GET", key}).Err();
          int64_t took = since(start).count();
          int64_t seen = longest.load();
          while (took > seen && !longest.compare_exchange_weak(seen, took)) {
          }
          if (!ok) failures.fetch_add(1);
          if (ok && after) okAfterRestart.fetch_add(1);
          task::Sleep(milliseconds(5));
        }
        if (left.fetch_sub(1) == 1) done.Notify();
      });
    }
  }
  std::this_thread::sleep_for(milliseconds(300));
  redis.Stop();
  std::this_thread::sleep_for(milliseconds(300));
  redis.Start();
  restarted = true;
  bool used =
      ts::Eventually([&] { return okAfterRestart.load() >= 4 * kTasks; }, std::chrono::seconds(15));
  stop = true;
  done.Wait();
  EXPECT_TRUE(used);
  EXPECT_GT(failures.load(), 0);
  // Both commands of one round together.
  EXPECT_LT(longest.load(), (2 * kDeadline + kMargin).count());
}

}  // namespace
