// A loopback HTTP server that answers every request with one fixed response and keeps the
// requests it got, for answers a real WebDAV server never gives.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/webdav_server.h"

namespace morgenfeld::testsupport {

class CannedServer {
 public:
  // `status` and `body` form the answer; `body` goes out with its length and "Connection: close".
  CannedServer(int status, std::string body) {
    response_ =
        "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: application/xml\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~CannedServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    close(fd_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The raw requests received so far (head and body).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request = ReadRequest(conn);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      size_t sent = 0;
      while (sent < response_.size()) {
        ssize_t n = write(conn, response_.data() + sent, response_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(conn);
    }
  }

  static std::string ReadRequest(int conn) {
    std::string data;
    char buf[4096];
    size_t need = std::string::npos;
    while (data.size() < need) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        need = end + 4 + ContentLength(data.substr(0, end));
      }
    }
    return data;
  }

  static size_t ContentLength(const std::string& head) {
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      const size_t at = head.find(name);
      if (at != std::string::npos) return std::stoul(head.substr(at + std::string(name).size()));
    }
    return 0;
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace morgenfeld::testsupport
