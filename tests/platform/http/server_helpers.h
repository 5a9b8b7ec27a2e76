// Helpers for the tests of the server: raw requests over plain sockets, and waits inside a
// handler's task.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http::testing {

inline std::string Get(const std::string& target, const std::string& proto = "HTTP/1.1",
                       const std::string& extra = "") {
  return "GET " + target + " " + proto + "\r\nHost: t\r\n" + extra + "\r\n";
}

// "0 1 2 3 ..." cut to `n` bytes: text in which every offset reads differently.
inline std::string Numbers(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + " ";
  out.resize(n);
  return out;
}

// Waits inside the handler's task until `done` holds, checking every 10 ms, so that the loop
// goes on serving meanwhile; false after `limit`.
inline bool WaitInTask(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    task::Sleep(10ms);
  }
  return true;
}

// A socket connected to the server that has sent `request`, or -1; `receiveBuffer` > 0 makes the
// client's receive window that small.
inline int SendOnNewSocket(int port, const std::string& request, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` into `seen` until `text` has arrived; false when the connection closes or
// 10 s pass first.
inline bool Sees(int fd, const std::string& text, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t from = 0;  // what was searched before cannot hold the text
  while (seen.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    from = seen.size() < text.size() ? 0 : seen.size() - text.size() + 1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace morgenfeld::platform::http::testing
