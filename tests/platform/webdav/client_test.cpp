#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/task/task.h"
#include "internal/platform/webdav/webdav.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::platform::webdav {
namespace {

using namespace std::chrono_literals;
using Loops = std::vector<std::unique_ptr<task::Thread>>;

Loops MakeLoops(int n) {
  Loops loops;
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<task::Thread>());
  return loops;
}

// Runs call(0) .. call(n - 1) as tasks spread over `loops` and returns once all have ended.
// `meanwhile` runs on this thread as soon as every task has begun its call.
void RunTasks(
    Loops& loops, int n, const std::function<void(int)>& call,
    const std::function<void()>& meanwhile = [] {}) {
  std::atomic<int> started{0};
  std::atomic<int> left{n};
  task::Event done;
  for (int i = 0; i < n; ++i) {
    task::Spawn(loops[i % loops.size()]->loop(), [&, i] {
      ++started;
      call(i);
      if (--left == 0) done.Notify();
    });
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return started == n; }, 10s));
  meanwhile();
  done.Wait();
}

// 100 calls in tasks that all wait on a store that never answers: every one ends at the deadline
// with the time-out error, and waiting adds no thread to the process. `underWay` runs once all
// calls have begun, before the threads are counted.
void ExpectHungCallsHoldNoThreads(
    const Client& client, Loops& loops, const std::function<void()>& underWay = [] {}) {
  const int before = testsupport::ThreadCount(getpid());
  std::vector<errors::Error> errs(100);
  // What a call that did not fail got, so that an answer from a store thought frozen says
  // which request it was and what came back.
  std::vector<std::string> answers(100);
  int during = 0;
  RunTasks(
      loops, 100,
      [&](int i) {
        if (i % 2 != 0) {
          errs[i] = client.Connect();
          answers[i] = "OPTIONS succeeded";
          return;
        }
        auto reply = client.Get("/a.md");
        errs[i] = reply.error();
        if (!errs[i]) {
          answers[i] = "GET answered " + std::to_string(reply->status) + " with " +
                       std::to_string(reply->body.size()) + " bytes";
        }
      },
      [&] {
        underWay();
        during = testsupport::ThreadCount(getpid());
      });
  EXPECT_LE(during, before);
  for (std::size_t i = 0; i < errs.size(); ++i) {
    ASSERT_TRUE(errs[i]) << "call " << i << ": " << answers[i];
    EXPECT_NE(errs[i].Message().find("timed out"), std::string::npos) << errs[i].Message();
  }
}

std::shared_ptr<Client> ShortDeadline(const std::string& root, const std::string& password) {
  return std::make_shared<Client>(Client::Config{root, "test", password, "", 2s});
}

TEST(ClientConnect, SucceedsOnlyWith2xxFromTheRootFolder) {
  testsupport::WebDavServer server;
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/dav";
  struct Case {
    std::string root, password, want;
  };
  const Case cases[] = {
      {server.endpoint(), server.password(), ""},
      {server.endpoint() + "/", server.password(), ""},
      {server.endpoint(), "not-the-pw-77",
       "webdav: OPTIONS " + server.endpoint() + "/ answered 401"},
      {refused, "not-the-pw-77", "(OPTIONS " + refused + "/)"},
  };
  for (const auto& c : cases) {
    errors::Error err = New(c.root, "test", c.password)->Connect();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.root << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.root;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("not-the-pw-77"), std::string::npos) << err.Message();
  }
}

TEST(ClientTasks, ManyTasksOnSeveralLoopsAtOnce) {
  testsupport::WebDavServer server;
  server.Put("dir/a.md", "# A\n");
  server.Put("dir/b.md", std::string(100000, 'b'));
  auto client = New(server.endpoint(), "test", server.password());
  Loops loops = MakeLoops(4);
  std::atomic<int> failures{0};
  RunTasks(loops, 200, [&](int i) {
    bool ok = false;
    if (i % 3 == 0) {
      auto [reply, err] = client->Get("/dir/b.md");
      ok = !err && reply.status == 200 && reply.body == std::string(100000, 'b');
    } else if (i % 3 == 1) {
      auto [reply, err] = client->Propfind("/dir/", 1);
      ok = !err && reply.status == 207 && reply.responses.size() == 3;
    } else {
      auto [reply, err] = client->Propfind("/dir/a.md", 0);
      ok = !err && reply.status == 207 && reply.responses.size() == 1 && reply.responses[0].props &&
           reply.responses[0].props->contentLength == "4";
    }
    if (!ok) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(ClientTasks, SilentListenerTimesOutWithoutThreads) {
  testsupport::SilentServer silent;
  auto client = ShortDeadline(silent.origin() + "/dav", "pw");
  Loops loops = MakeLoops(2);
  ExpectHungCallsHoldNoThreads(*client, loops, [&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return silent.accepted() == 100; }, 1500ms));
  });
}

TEST(ClientTasks, FrozenStoreTimesOutWithoutThreadsAndRecovers) {
  testsupport::WebDavServer server;
  server.Put("a.md", "# A\n");
  auto client = ShortDeadline(server.endpoint(), server.password());
  Loops loops = MakeLoops(2);
  auto readAll = [&] {
    std::atomic<int> failures{0};
    RunTasks(loops, 10, [&](int) {
      auto [reply, err] = client->Get("/a.md");
      if (err || reply.body != "# A\n") ++failures;
    });
    return failures.load();
  };
  // Leaves kept-alive connections in the loops' caches, which the hung calls then reuse.
  ASSERT_EQ(readAll(), 0);
  server.Freeze();
  ExpectHungCallsHoldNoThreads(*client, loops);
  server.Thaw();
  EXPECT_EQ(readAll(), 0);
}

}  // namespace
}  // namespace morgenfeld::platform::webdav
