// The server's graceful shutdown over real sockets: requests in flight finish, idle connections
// and the listener go at once, the grace cuts the rest off; and what the server is given to run
// on: its thread count, its address, its count of open connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/task/task.h"
#include "tests/platform/http/server_helpers.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Get;
using testing::Sees;
using testing::TestServer;
using testing::WaitInTask;
using testsupport::Eventually;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

// A socket connected to HOST:port (an IPv4 or IPv6 literal), or -1 with errno set.
int Connect(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether a connection to HOST:port is refused.
bool Refused(const std::string& host, int port) {
  int fd = Connect(host, port);
  if (fd < 0) return errno == ECONNREFUSED;
  close(fd);
  return false;
}

// Holds handlers until the test lets them go, and counts those that reached it.
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};

  void Pass() {
    ++entered;
    WaitInTask([this] { return open.load(); }, 20s);
  }
};

// /hold waits at the gate before it answers; /stream sends its head and a first part, then
// waits; /read reads its body, which the test sends in two parts; anything else answers at once.
Handler Held(Gate& gate) {
  return [&gate](ResponseWriter& w, const Request& r) {
    const std::string& path = r.url->path;
    if (path == "/hold") {
      gate.Pass();
      (void)w.Write("held");
    } else if (path == "/stream") {
      (void)w.Write("first");
      (void)w.Flush();
      (void)w.Write("second");  // the head and "first" go out before this
      gate.Pass();
      (void)w.Write("third");
    } else if (path == "/read") {
      ++gate.entered;
      auto [body, err] = r.ReadBody();
      (void)w.Write("read " + body);
    } else {
      (void)w.Write("other");
    }
  };
}

TEST(Shutdown, RequestsInFlightFinishAndTheirConnectionsClose) {
  struct Case {
    std::string name;
    std::string before;  // sent before the shutdown
    std::string after;   // sent once the listener is gone
    int entered;         // handlers at the gate when the shutdown comes
    std::string wantBody;
    std::string wantConnection;  // the Connection field of the answer
  };
  const std::vector<Case> cases = {
      {"handled", Get("/hold"), "", 1, "held", "close"},
      // For 1.0 the answer only leaves out its keep-alive.
      {"handled, HTTP/1.0 keep-alive", Get("/hold", "HTTP/1.0", "Connection: keep-alive\r\n"), "",
       1, "held", ""},
      // The head went out before the shutdown: the close comes after the last chunk.
      {"streamed", Get("/stream"), "", 1, "firstsecondthird", ""},
      // The request behind it is not started: the client sees the close instead.
      {"pipelined behind", Get("/hold") + Get("/other"), "", 1, "held", "close"},
      {"body half read", "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab", "cd", 1,
       "read abcd", "close"},
      {"header half read", "GET /other HTTP/1.1\r\nHo", "st: t\r\n\r\n", 0, "other", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TestServer server(Held(gate));
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.before));
    if (c.entered > 0) {
      ASSERT_TRUE(Eventually([&] { return gate.entered == c.entered; }, 10s));
    } else {
      // Nothing tells when the server has read the first part: give its loop ample time.
      std::this_thread::sleep_for(300ms);
    }
    server.server().Shutdown(30s);
    EXPECT_TRUE(Eventually([&] { return Refused("127.0.0.1", server.port()); }, 5s));
    EXPECT_FALSE(server.returned());
    ASSERT_TRUE(conn.Send(c.after));
    gate.open = true;
    HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.Header("Connection"), c.wantConnection);
    EXPECT_EQ(conn.ReadBytes(1, 5s), "");
    EXPECT_TRUE(conn.ClosedWithin(1s));
    ASSERT_TRUE(server.ReturnsWithin(5s));
    EXPECT_EQ(server.result(), ErrServerClosed);
    EXPECT_EQ(server.server().OpenConnections(), 0);
  }
}

TEST(Shutdown, IdleConnectionsCloseAtOnceAndServingEnds) {
  Gate gate;
  TestServer server(Held(gate));
  // Twice as many as there are loops, so that every loop holds some.
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (unsigned i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/other")));
    ASSERT_EQ(idle.back()->Read().body, "other");
  }
  // Waiting for a first request, and for one after the line ends an old client sends.
  idle.push_back(std::make_unique<HttpConnection>(server.port()));
  idle.push_back(std::make_unique<HttpConnection>(server.port()));
  ASSERT_TRUE(idle.back()->Send("\r\n"));

  const auto start = Clock::now();
  server.server().Shutdown(30s);
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(3s));
  ASSERT_TRUE(server.ReturnsWithin(3s));
  // Far below the grace, which a connection waited for would take.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(server.result(), ErrServerClosed);
  EXPECT_TRUE(Refused("127.0.0.1", server.port()));
  EXPECT_EQ(server.server().OpenConnections(), 0);
}

// Past the grace the rest go as Close closes them: the handler's context is cancelled, its
// writes fail, and serving ends once it has returned.
TEST(Shutdown, GraceCutsOffHandlersThatDoNotFinish) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> writeFailed{false};
  std::atomic<int> entered{0};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::string(40000, 'a'));  // streamed at once: the head is out
    ++entered;
    sawCancel = WaitInTask([&] { return static_cast<bool>(r.ctx.Err()); }, 20s);
    writeFailed = static_cast<bool>(w.Write(std::string(40000, 'b')));
  });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send(Get("/")));
  ASSERT_TRUE(Eventually([&] { return entered == 1; }, 10s));
  const auto grace = 300ms;
  const auto start = Clock::now();
  server.server().Shutdown(grace);
  ASSERT_TRUE(server.ReturnsWithin(10s));
  EXPECT_GE(Clock::now() - start, grace - 50ms) << "cut off before the grace";
  EXPECT_EQ(server.result(), ErrServerClosed);
  EXPECT_EQ(conn.Read().status, 0);  // the chunked body never completes
  EXPECT_TRUE(conn.ClosedWithin(5s));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(writeFailed);
}

TEST(Shutdown, CloseDuringTheGraceClosesAtOnce) {
  std::atomic<int> entered{0};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    ++entered;
    WaitInTask([&] { return static_cast<bool>(r.ctx.Err()); }, 20s);
    (void)w.Write("late");
  });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send(Get("/")));
  ASSERT_TRUE(Eventually([&] { return entered == 1; }, 10s));
  server.server().Shutdown(60s);
  EXPECT_TRUE(Eventually([&] { return Refused("127.0.0.1", server.port()); }, 5s));
  server.server().Close();
  ASSERT_TRUE(server.ReturnsWithin(10s));
  EXPECT_EQ(server.result(), ErrServerClosed);
  EXPECT_EQ(conn.Read().status, 0);
}

// What a client keeps on each loop it is used from, as the Valkey and WebDAV clients do: a watch
// that stays pending while the loop lives.
struct LoopWatch {
  explicit LoopWatch(task::Loop& loop) : timer(loop.context(), std::chrono::hours(1)) {
    timer.async_wait([](boost::system::error_code) {});
  }
  boost::asio::steady_timer timer;
};

// Serving ends with the server's own work, not with everything else its loops may hold.
TEST(Shutdown, WatchesOfLoopClientsDoNotHoldServingUp) {
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Shutdown" : "Close");
    static const uint64_t key = task::Loop::NewKey();
    TestServer server([](ResponseWriter& w, const Request&) {
      task::Loop& loop = *task::Loop::Current();
      loop.Local<LoopWatch>(key, [&loop] { return std::make_unique<LoopWatch>(loop); });
      (void)w.Write("watched");
    });
    // On every loop.
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      ASSERT_EQ(testsupport::Request(server.port(), "GET", "/").body, "watched");
    }
    if (graceful) {
      server.server().Shutdown(30s);
    } else {
      server.server().Close();
    }
    EXPECT_TRUE(server.ReturnsWithin(5s));
  }
}

// Also for the address forms an admin listener uses: a host and the port the system picks.
TEST(Shutdown, BeforeListenAndServeItReturnsAtOnce) {
  for (const std::string& addr : {":" + std::to_string(testsupport::FreePort()),
                                  std::string("127.0.0.1:0"), std::string("[::1]:0")}) {
    SCOPED_TRACE(addr);
    Server server(addr, [](ResponseWriter&, const Request&) {});
    server.Shutdown(30s);
    const auto start = Clock::now();
    EXPECT_EQ(server.ListenAndServe(), ErrServerClosed);
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

// The count lives with what a moved server keeps.
TEST(Server, OpenConnectionsRisesAndFalls) {
  const int port = testsupport::FreePort();
  Server original(":" + std::to_string(port),
                  [](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  Server server(std::move(original));
  std::thread serving([&server] { EXPECT_EQ(server.ListenAndServe(), ErrServerClosed); });
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));
  {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 1; i <= 3; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(port));
      ASSERT_TRUE(conns.back()->Send(Get("/")));
      ASSERT_EQ(conns.back()->Read().body, "ok");
      // Once the probe of WaitForPort, which closes by itself, is gone.
      EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == i; }, 5s))
          << server.OpenConnections();
    }
  }
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }, 5s))
      << server.OpenConnections();
  server.Close();
  serving.join();
}

// A server given a thread count runs that many loops, and one given a host listens there only.
TEST(Server, ThreadCountAndHostAddress) {
  struct Case {
    std::string host;       // where it listens
    std::string addr;       // the address form, PORT standing for the port
    std::string elsewhere;  // a local address it must not answer on
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:PORT", "127.0.0.2", 1},
      {"127.0.0.1", "127.0.0.1:PORT", "127.0.0.2", 3},
      {"::1", "[::1]:PORT", "127.0.0.1", 2},
  };
  for (const auto& c : cases) {
    const int port = testsupport::FreePort();
    std::string addr = c.addr;
    addr.replace(addr.find("PORT"), 4, std::to_string(port));
    SCOPED_TRACE(addr + " threads " + std::to_string(c.threads));
    std::mutex mu;
    std::set<std::thread::id> threads;
    Server server(
        addr,
        [&](ResponseWriter& w, const Request&) {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
          (void)w.Write("ok");
        },
        {}, c.threads);
    std::thread serving([&server] { EXPECT_EQ(server.ListenAndServe(), ErrServerClosed); });
    ASSERT_TRUE(Eventually([&] { return !Refused(c.host, port); }, 10s));
    // Connections go to the loops in turn: two rounds reach every one of them.
    for (unsigned i = 0; i < 2 * c.threads; ++i) {
      int fd = Connect(c.host, port);
      ASSERT_GE(fd, 0);
      const std::string request = Get("/", "HTTP/1.1", "Connection: close\r\n");
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      std::string seen;
      EXPECT_TRUE(Sees(fd, "\r\n\r\nok", seen)) << seen;
      close(fd);
    }
    EXPECT_TRUE(Refused(c.elsewhere, port));
    server.Close();
    serving.join();
    EXPECT_EQ(threads.size(), c.threads);
  }
}

}  // namespace
}  // namespace morgenfeld::platform::http
