// Slow-loris clients for tests: connections that send a request header one byte a second and
// never finish it, so that each holds a connection of the server until the server cuts it off.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morgenfeld::faults {

class SlowClients {
 public:
  // Opens `count` connections to 127.0.0.1:port and starts a thread that sends each of them one
  // more header byte every second. Throws std::runtime_error when a connection cannot be made
  // (then the ones made so far are closed).
  SlowClients(int port, int count);
  // Stops the thread and closes the connections the server has left open.
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  int count() const { return static_cast<int>(fds_.size()); }
  // Connections the server has closed so far. Any thread.
  int closed() const { return closed_.load(); }
  // How long after the first connection was made the server closed the first of them, and the
  // last of them; empty while none, or not all, are closed. Any thread.
  std::optional<std::chrono::milliseconds> firstClosed() const;
  std::optional<std::chrono::milliseconds> lastClosed() const;
  // Waits until the server has closed every connection; false after `limit`. Any thread.
  bool WaitAllClosed(std::chrono::milliseconds limit) const;

 private:
  using Clock = std::chrono::steady_clock;

  void Drip();
  void SendByte(size_t index, char byte);
  void Drain(size_t index);
  void MarkClosed(size_t index);

  std::vector<int> fds_;  // -1 once closed; the dripping thread's only after the constructor
  Clock::time_point opened_;
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards the two times below
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
  std::thread thread_;
};

}  // namespace morgenfeld::faults
