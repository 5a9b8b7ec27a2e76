#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"
#include "tests/platform/http/server_helpers.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::Numbers;
using testing::Sees;
using testing::SendOnNewSocket;
using testing::TestServer;
using testsupport::HttpConnection;

int ThreadCount() { return testsupport::ThreadCount(getpid()); }

unsigned IoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

TEST(ServerTasks, HandlersRunAsTasksOnTheThreadOfTheirConnection) {
  std::mutex mu;
  std::map<std::string, std::thread::id> servedOn;
  std::atomic<bool> outsideTask{false};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    if (!task::InTask()) outsideTask = true;
    const std::thread::id thread = std::this_thread::get_id();
    // Suspended in between: the task comes back on the same thread.
    task::Sleep(1ms);
    if (std::this_thread::get_id() != thread) outsideTask = true;
    {
      std::lock_guard lock(mu);
      servedOn[r.url->path] = thread;
    }
    (void)w.Write("ok");
  });
  HttpConnection c(server.port());
  ASSERT_TRUE(c.Send(Get("/a") + Get("/b")));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_EQ(c.Read().body, "ok");
  ASSERT_TRUE(c.Send(Get("/c")));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_FALSE(outsideTask);
  std::lock_guard lock(mu);
  ASSERT_EQ(servedOn.size(), 3u);
  EXPECT_EQ(servedOn["/a"], servedOn["/b"]);
  EXPECT_EQ(servedOn["/a"], servedOn["/c"]);
}

// Handlers that wait in their tasks until the test lets them go.
class Gate {
 public:
  // Suspends the calling task until Open; returns at once after it.
  void Wait() {
    task::Event go;
    {
      std::lock_guard lock(mu_);
      if (open_) return;
      waiting_.push_back(&go);
    }
    go.Wait();
  }
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  // Wakes every waiting task from the calling thread, as a backend's thread would.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (task::Event* e : waiting_) e->Notify();
    waiting_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<task::Event*> waiting_;
  bool open_ = false;
};

// Runs `fn` when the scope ends, also when an assertion ends it early.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

TEST(ServerTasks, WaitingHandlersDoNotHoldUpOthersOnTheirThread) {
  Gate gate;
  TestServer server([&](ResponseWriter& w, const Request& r) {
    if (r.url->path == "/wait") gate.Wait();
    (void)w.Write("done");
  });
  // The server closes only once its handlers have returned.
  OnExit open{[&] { gate.Open(); }};
  // Connections go to the I/O threads in turn: with three per thread every thread holds some.
  const unsigned n = 3 * IoThreads();
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (unsigned i = 0; i < n; ++i) {
    held.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(held.back()->Send(Get("/wait")));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return gate.Waiting() == n; }, 10s));
  for (unsigned i = 0; i < 4 * n; ++i) {
    EXPECT_EQ(testsupport::Request(server.port(), "GET", "/free").body, "done");
  }
  gate.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "done");
}

TEST(ServerTasks, LinesLoggedBeforeTheResponseAreWrittenBeforeIt) {
  const std::string dir = testsupport::TempDir("http-log");
  const std::string path = dir + "/stderr";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  OnExit restore{[&] {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    testsupport::RemoveTree(dir);
  }};
  TestServer server([](ResponseWriter& w, const Request&) {
    // Queued on the loop ahead of the write of the lines held below, it keeps the loop busy
    // for a while after the response.
    task::Spawn(*task::Loop::Current(), [] { std::this_thread::sleep_for(1s); });
    platform::log::Info("handled", {});
    (void)w.Write("ok");
  });
  EXPECT_EQ(testsupport::Request(server.port(), "GET", "/").body, "ok");
  EXPECT_NE(testsupport::ReadFile(path).find("INFO handled"), std::string::npos);
}

TEST(ServerTasks, LargeResponseToSlowReaderDoesNotHoldUpOthers) {
  const size_t size = 8'000'000;
  const std::string body = Numbers(size);
  std::atomic<bool> written{false};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    if (r.url->path == "/big") {
      w.header().Set("Content-Length", std::to_string(size));
      EXPECT_FALSE(w.Write(body));
      written = true;
      return;
    }
    (void)w.Write("small");
  });
  // A small receive window: the kernel holds a few MiB at most, far less than the body.
  int fd = SendOnNewSocket(server.port(), Get("/big"), 16 * 1024);
  ASSERT_GE(fd, 0);
  std::string seen;
  ASSERT_TRUE(Sees(fd, "\r\n\r\n", seen));
  for (unsigned i = 0; i < 3 * IoThreads(); ++i) {
    EXPECT_EQ(testsupport::Request(server.port(), "GET", "/other").body, "small");
  }
  EXPECT_FALSE(written);
  std::string rest = seen.substr(seen.find("\r\n\r\n") + 4);
  EXPECT_TRUE(Sees(fd, body.substr(size - 20), rest));
  EXPECT_TRUE(rest == body) << rest.size();
  EXPECT_TRUE(testsupport::Eventually([&] { return written.load(); }, 10s));
  close(fd);
}

TEST(ServerTasks, ThreadsStayAtTheIoThreadsUnderManyWaitingRequests) {
  const int before = ThreadCount();
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  const int n = 1000;
  {
    TestServer server([&](ResponseWriter& w, const Request&) {
      ++inside;
      do {
        task::Sleep(100ms);
      } while (!release);
      (void)w.Write("done");
    });
    // The server closes only once its handlers have returned.
    OnExit releaseOnExit{[&] { release = true; }};
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(clients.back()->Send(Get("/")));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return inside == n; }, 20s)) << inside;
    const int ioThreads = static_cast<int>(IoThreads());
    EXPECT_EQ(ThreadCount(), before + ioThreads);
    release = true;
    for (auto& c : clients) EXPECT_EQ(c->Read().body, "done");
    EXPECT_EQ(ThreadCount(), before + ioThreads);
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace morgenfeld::platform::http
