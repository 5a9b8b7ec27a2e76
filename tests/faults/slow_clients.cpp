#include "tests/faults/slow_clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/http_client.h"

namespace morgenfeld::faults {

using namespace std::chrono_literals;

namespace {

// The header the clients send, a byte each second; after it they go on with the value of the
// last field, so the header never ends.
constexpr std::string_view kHeader = "GET /de/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
constexpr auto kTick = 1s;
// The longest the thread sleeps in one poll, so that it sees a stop soon.
constexpr auto kLongestPoll = 100ms;

}  // namespace

SlowClients::SlowClients(int port, int count) {
  fds_.reserve(static_cast<size_t>(count));
  opened_ = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) {
      const int error = errno;
      for (int open : fds_) close(open);
      throw std::runtime_error("slow clients: connection " + std::to_string(i) + " of " +
                               std::to_string(count) + " failed: " + std::strerror(error));
    }
    fds_.push_back(fd);
  }
  thread_ = std::thread([this] { Drip(); });
}

SlowClients::~SlowClients() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

std::optional<std::chrono::milliseconds> SlowClients::firstClosed() const {
  std::lock_guard lock(mutex_);
  if (!first_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*first_ - opened_);
}

std::optional<std::chrono::milliseconds> SlowClients::lastClosed() const {
  std::lock_guard lock(mutex_);
  if (!last_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*last_ - opened_);
}

bool SlowClients::WaitAllClosed(std::chrono::milliseconds limit) const {
  const auto giveUp = Clock::now() + limit;
  while (closed() < count()) {
    if (Clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sends a byte to every open connection each tick and, between ticks, watches them all for the
// server closing them.
void SlowClients::Drip() {
  size_t sent = 0;
  auto nextTick = Clock::now();
  std::vector<pollfd> watched;
  std::vector<size_t> owners;
  while (!stop_ && closed() < count()) {
    if (Clock::now() >= nextTick) {
      const char byte = sent < kHeader.size() ? kHeader[sent] : 'a';
      for (size_t i = 0; i < fds_.size(); ++i) SendByte(i, byte);
      ++sent;
      nextTick += kTick;
    }
    watched.clear();
    owners.clear();
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0) continue;
      watched.push_back({fds_[i], POLLIN | POLLRDHUP, 0});
      owners.push_back(i);
    }
    const auto wait =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()),
                   0ms, std::chrono::milliseconds(kLongestPoll));
    if (poll(watched.data(), watched.size(), static_cast<int>(wait.count())) <= 0) continue;
    for (size_t w = 0; w < watched.size(); ++w) {
      if (watched[w].revents != 0) Drain(owners[w]);
    }
  }
}

void SlowClients::SendByte(size_t index, char byte) {
  if (fds_[index] < 0) return;
  ssize_t n = send(fds_[index], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) MarkClosed(index);
}

// Whatever the server sends (an error answer, say) is read and dropped; the end of the stream
// or a reset means the server has closed the connection.
void SlowClients::Drain(size_t index) {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fds_[index], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    MarkClosed(index);
    return;
  }
}

void SlowClients::MarkClosed(size_t index) {
  close(fds_[index]);
  fds_[index] = -1;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = now;
    if (closed_.load() + 1 == count()) last_ = now;
  }
  closed_.fetch_add(1);
}

}  // namespace morgenfeld::faults
