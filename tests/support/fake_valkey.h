// A stand-in for a Valkey server on a loopback port, for the faults a real one cannot show: it
// answers every command (AUTH and PING included) with +PONG, stays silent, or drips its answers a
// byte at a time. It also records how the commands arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morgenfeld::testsupport {

class FakeValkey {
 public:
  enum class Mode { answer, silent, drip };

  struct Options {
    Mode mode = Mode::answer;
    // Time between two bytes in drip mode.
    std::chrono::milliseconds dripEvery{2000};
    // 0 picks a free port; another one is taken over with SO_REUSEADDR, from a server that just
    // left it.
    int port = 0;
  };

  // Listens at once. Throws std::runtime_error when the port cannot be bound.
  explicit FakeValkey(Options options);
  // Closes every connection and joins its threads.
  ~FakeValkey();
  FakeValkey(const FakeValkey&) = delete;
  FakeValkey& operator=(const FakeValkey&) = delete;

  // Applies to the commands that arrive from now on.
  void SetMode(Mode mode) { mode_.store(mode); }
  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string addr() const;
  // For every connection so far, in the order they came: how many whole commands each of its
  // reads completed (a client's AUTH or PING first).
  std::vector<std::vector<int>> CommandsPerRead() const;

 private:
  struct Conn;

  void acceptLoop();
  void serve(Conn& conn);
  // Sends `bytes` one at a time with dripEvery between them; false once stopped or closed.
  bool drip(int fd, const std::string& bytes);

  const std::chrono::milliseconds dripEvery_;
  std::atomic<Mode> mode_;
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;

  std::thread acceptor_;
};

}  // namespace morgenfeld::testsupport
