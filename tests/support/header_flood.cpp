/*
 * Opens all connections up front, then lets a single thread drive them with poll, sending header
 * bytes and reading whatever the server returns. That thread alone touches the peers until it is
 * joined. Other threads follow progress through two atomic counters, settled and closed, and
 * through the answer table under its mutex.
 */
#include "tests/support/header_flood.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "tests/support/http_client.h"

namespace morgenfeld::testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The most one send hands over, and the longest the thread sleeps in one poll, so that it sees a
// stop soon.
constexpr size_t kChunk = 64 << 10;
constexpr int kPollMs = 50;

bool Passing(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Checks the counter every 20 ms, so a true result can come that much late.
bool WaitFor(const std::atomic<int>& value, int want, std::chrono::milliseconds limit) {
  const auto giveUp = Clock::now() + limit;
  while (value.load() < want) {
    if (Clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

HeaderFlood::HeaderFlood(int port, int count, size_t bytes)
    : count_(count), bytes_(bytes), start_("GET / HTTP/1.1\r\nHost: t\r\nX-Flood: ") {
  peers_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    peers_[static_cast<size_t>(i)].fd = ConnectLoopback(port);
    if (peers_[static_cast<size_t>(i)].fd >= 0) continue;
    // Saved first, because the close calls below may overwrite errno. The destructor does not run
    // when a constructor throws, so the open sockets must be closed here.
    const int error = errno;
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
    }
    throw std::runtime_error("header flood: connection " + std::to_string(i) + " of " +
                             std::to_string(count) + " failed: " + std::strerror(error));
  }
  thread_ = std::thread([this] { Run(); });
}

HeaderFlood::~HeaderFlood() {
  stop_ = true;
  // The thread must have ended before the descriptors are closed, since it still polls them; it
  // notices the stop after at most about one poll interval.
  thread_.join();
  for (Peer& peer : peers_) {
    if (peer.fd >= 0) close(peer.fd);
  }
}

bool HeaderFlood::WaitSettled(std::chrono::milliseconds limit) const {
  return WaitFor(settled_, count_, limit);
}

bool HeaderFlood::WaitAllClosed(std::chrono::milliseconds limit) const {
  return WaitFor(closed_, count_, limit);
}

std::map<std::string, int> HeaderFlood::Answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void HeaderFlood::Run() {
  std::vector<pollfd> watched;
  std::vector<Peer*> owners;
  while (!stop_ && closed() < count_) {
    watched.clear();
    owners.clear();
    for (Peer& peer : peers_) {
      if (peer.fd < 0) continue;
      // POLLOUT is asked for only while bytes remain. A finished connection is usually writable,
      // so poll would otherwise return at once and the loop would spin.
      const short events = POLLIN | POLLRDHUP | (peer.sent < bytes_ ? POLLOUT : 0);
      watched.push_back({peer.fd, events, 0});
      owners.push_back(&peer);
    }
    if (poll(watched.data(), watched.size(), kPollMs) <= 0) continue;
    for (size_t w = 0; w < watched.size(); ++w) {
      const short got = watched[w].revents;
      if (got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) Receive(*owners[w]);
      // Receive may just have closed this peer and set its descriptor to -1, hence the second
      // check.
      if ((got & POLLOUT) && owners[w]->fd >= 0) Send(*owners[w]);
    }
  }
}

void HeaderFlood::Send(Peer& peer) {
  static const std::string filler(kChunk, 'a');
  // The request start goes first, then filler. With 100000 bytes in all and every send taken
  // whole, the pieces are 34, 65536 and 34430 bytes; after a partial send the next call resumes
  // from peer.sent.
  std::string_view bytes = peer.sent < start_.size() ? std::string_view(start_).substr(peer.sent)
                                                     : std::string_view(filler);
  bytes = bytes.substr(0, std::min(bytes.size(), bytes_ - peer.sent));
  const ssize_t n = send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (!Passing(errno)) MarkClosed(peer);
    return;
  }
  peer.sent += static_cast<size_t>(n);
  // Reached once per peer, as POLLOUT is no longer requested afterwards. MarkClosed counts only
  // peers that fell short, so none is counted twice.
  if (peer.sent == bytes_) ++settled_;
}

// Keeps what the server sends up to the end of its status line; the end of the stream or a
// reset means the server has closed the connection.
void HeaderFlood::Receive(Peer& peer) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      // Later data is still read but dropped, so that the end of the stream behind it is reached.
      if (peer.received.find("\r\n") == std::string::npos && peer.received.size() < 256) {
        peer.received.append(buffer, static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 0 && Passing(errno)) return;
    MarkClosed(peer);
    return;
  }
}

void HeaderFlood::MarkClosed(Peer& peer) {
  close(peer.fd);
  peer.fd = -1;
  if (peer.sent < bytes_) ++settled_;
  const size_t end = peer.received.find("\r\n");
  {
    std::lock_guard lock(mutex_);
    ++answers_[end == std::string::npos ? "none" : peer.received.substr(0, end)];
  }
  // Raised last: whoever sees the full count from WaitAllClosed also finds every status line in
  // Answers.
  closed_.fetch_add(1);
}

long ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    try {
      // The kernel reports KiB, so 2048 becomes 2097152 bytes; stol throws when no number follows
      // the label.
      return std::stol(line.substr(6)) * 1024;
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

}  // namespace morgenfeld::testsupport
