// The client over loopback sockets without a real store: the deadline of every call, and loops
// and clients that end in either order, also while a call is in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/task/task.h"
#include "internal/platform/webdav/webdav.h"
#include "tests/support/canned_server.h"
#include "tests/support/process.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::platform::webdav {
namespace {

using namespace std::chrono_literals;
using testsupport::CannedServer;
using testsupport::SilentServer;

// The password is a string that appears nowhere else in a request, so a test can search an error
// message for it. `timeout` becomes the deadline of every call of this client.
std::shared_ptr<Client> ClientFor(const std::string& root, std::chrono::milliseconds timeout) {
  return std::make_shared<Client>(Client::Config{root, "test", "hush-pw-31", "", timeout});
}

// Each request form runs first on the plain test thread and then as a task on a loop. Both ways
// must end in the same time-out error.
TEST(ClientDeadline, EveryCallEndsAtTheDeadlineWithATimeOutError) {
  SilentServer silent;
  const std::string root = silent.origin() + "/dav";
  auto client = ClientFor(root, 300ms);
  struct Case {
    std::function<errors::Error()> call;
    std::string request;
  };
  // The expected text holds the method and the whole URL as escaped: the space of "/a b.md"
  // becomes %20, and "x" without a leading slash is joined as root + "/x".
  const Case cases[] = {
      {[&] { return client->Get("/a b.md").error(); }, "(GET " + root + "/a%20b.md)"},
      {[&] { return client->Propfind("/x/", 1).error(); }, "(PROPFIND " + root + "/x/)"},
      {[&] { return client->Propfind("x", 0).error(); }, "(PROPFIND " + root + "/x)"},
      {[&] { return client->Connect(); }, "(OPTIONS " + root + "/)"},
  };
  task::Thread loop;
  for (bool inTask : {false, true}) {
    for (const auto& c : cases) {
      errors::Error err;
      if (inTask) {
        task::RunOn(loop.loop(), [&] { err = c.call(); });
      } else {
        err = c.call();
      }
      ASSERT_TRUE(err) << c.request;
      const std::string msg = err.Message();
      EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.request), std::string::npos) << msg;
      EXPECT_EQ(msg.find("hush-pw-31"), std::string::npos) << msg;
    }
  }
}

TEST(ClientLifetime, LoopsAndClientsOutliveEachOther) {
  CannedServer server(200, "body");
  const std::string root = server.origin() + "/dav";
  auto get = [&](const Client& client) {
    auto [reply, err] = client.Get("a.md");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.body, "body");
  };

  auto lasting = ClientFor(root, 5s);
  {
    // This loop ends with the block while `lasting` lives on, and the call after the block shows
    // that the client still works.
    task::Thread shortLoop;
    task::RunOn(shortLoop.loop(), [&] { get(*lasting); });
  }
  get(*lasting);

  task::Thread lastingLoop;
  // The other order: each client ends while the loop goes on, and the second round needs the loop
  // to serve a new client after that.
  for (int i = 0; i < 2; ++i) {
    auto shortClient = ClientFor(root, 5s);
    task::RunOn(lastingLoop.loop(), [&] { get(*shortClient); });
  }
  task::RunOn(lastingLoop.loop(), [&] { get(*lasting); });
}

TEST(ClientLifetime, ALoopEndedUnderACallUnwindsIt) {
  SilentServer silent;
  // The deadline lies far beyond the 10 s wait below, so the call cannot time out and set
  // `returned` by itself.
  auto client = ClientFor(silent.origin() + "/dav", 60s);
  std::atomic<bool> returned{false};
  // Declared after `client` and `returned`, which the task uses by reference, so an early return
  // from the ASSERT ends the loop before them.
  auto loop = std::make_unique<task::Thread>();
  task::Spawn(loop->loop(), [&] {
    (void)client->Get("a.md");
    returned = true;
  });
  // Once the connection is accepted the call is in flight, so the loop is not ended before the
  // task got that far.
  ASSERT_TRUE(testsupport::Eventually([&] { return silent.accepted() == 1; }, 10s));
  loop.reset();
  // Still false: the line after Get did not run, as the task's stack was unwound instead of Get
  // returning.
  EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace morgenfeld::platform::webdav
