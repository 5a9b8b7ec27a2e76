// A flood of request headers that never end, for tests of what a server holds of them: many
// connections that each send the start of a request and then one field value that goes on and
// on, as fast as the server takes it, until a given length; then they wait without ending it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morgenfeld::testsupport {

class HeaderFlood {
 public:
  // Opens `count` connections to 127.0.0.1:port and starts a thread that sends each of them
  // "GET / HTTP/1.1", a Host field and then "X-Flood: aaa..." up to `bytes` bytes in all. Throws
  // std::runtime_error when a connection cannot be made (the ones made so far are closed).
  HeaderFlood(int port, int count, size_t bytes);
  // Stops the thread and closes the connections the server has left open.
  ~HeaderFlood();
  HeaderFlood(const HeaderFlood&) = delete;
  HeaderFlood& operator=(const HeaderFlood&) = delete;

  int count() const { return count_; }
  // Connections the server has closed so far. Any thread.
  int closed() const { return closed_.load(); }
  // Waits until every connection has sent all its bytes or been closed before; false after
  // `limit`. Any thread.
  bool WaitSettled(std::chrono::milliseconds limit) const;
  // Waits until the server has closed every connection; false after `limit`. Any thread.
  bool WaitAllClosed(std::chrono::milliseconds limit) const;
  // The status lines the server answered with ("HTTP/1.1 431 Request Header Fields Too Large"),
  // each with the number of connections that got it; "none" for closed connections that got no
  // answer. Any thread.
  std::map<std::string, int> Answers() const;

 private:
  struct Peer {
    int fd = -1;  // -1 once closed
    size_t sent = 0;
    std::string received;  // up to the end of the status line
  };

  void Run();
  void Send(Peer& peer);
  void Receive(Peer& peer);
  void MarkClosed(Peer& peer);

  const int count_;
  const size_t bytes_;
  const std::string start_;
  std::vector<Peer> peers_;  // the sending thread's only after the constructor
  std::atomic<int> closed_{0};
  std::atomic<int> settled_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards answers_
  std::map<std::string, int> answers_;
  std::thread thread_;
};

// The resident memory of process `pid` (VmRSS in /proc/PID/status) in bytes; -1 when unreadable.
long ResidentBytes(pid_t pid);

}  // namespace morgenfeld::testsupport
