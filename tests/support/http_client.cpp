/*
 * Speaks HTTP/1.1 over a plain loopback socket, building requests as text and parsing the answers
 * by hand. Received bytes pass through Fill into the connection's pending_ buffer, from which Read
 * cuts the header and then the body. Whatever lies beyond the current response stays there for the
 * next Read or ReadBytes, so calls on one connection must follow the order of the answers.
 * ClosedWithin bypasses that buffer and throws away what it receives. Request wraps one exchange
 * in a connection of its own.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace morgenfeld::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The sizes must match first, or "Host" would equal "Hostname" on the four bytes compared.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// One line of a response header or chunk framing, without its CRLF (a bare LF is accepted).
bool TakeLine(std::string& buf, std::string& line) {
  // Without a line feed both strings stay untouched, so the caller can add bytes with Fill and try
  // again.
  size_t lf = buf.find('\n');
  if (lf == std::string::npos) return false;
  size_t end = lf > 0 && buf[lf - 1] == '\r' ? lf - 1 : lf;
  line = buf.substr(0, end);
  buf.erase(0, lf + 1);
  return true;
}

bool ParseStatusLine(const std::string& line, HttpResponse& r) {
  // "HTTP/1.1 200 OK"
  if (line.rfind("HTTP/", 0) != 0) return false;
  size_t sp = line.find(' ');
  // Three characters must follow the space. In "HTTP/1.1 200 OK" the space is at 8, the code at 9
  // to 11 and the reason starts at 13; "HTTP/1.1 200" is just long enough and leaves the reason
  // empty.
  if (sp == std::string::npos || sp + 4 > line.size()) return false;
  r.status = std::atoi(line.substr(sp + 1, 3).c_str());
  r.reason = sp + 5 <= line.size() ? line.substr(sp + 5) : "";
  return r.status >= 100;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

// Tells a header with an empty value from an absent one; Header gives empty text for both.
bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and callers are promised the error from connect.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

HttpConnection::HttpConnection(int port) : fd_(ConnectLoopback(port)) {
  if (fd_ < 0) {
    throw std::runtime_error("http client: cannot connect to port " + std::to_string(port));
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the test
    // process. send may take only part of the bytes, hence the loop.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Appends whatever arrives before `deadline` to `buf`; false on close, error or time-out.
bool Fill(int fd, std::string& buf, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew each round, so interrupted calls do not stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace

HttpResponse HttpConnection::Read(bool head, std::chrono::milliseconds limit) {
  // One deadline covers interim answers, header and body together, not each wait separately.
  const auto deadline = Clock::now() + limit;
  HttpResponse r;
  auto fail = [&r] {
    r.status = 0;
    return r;
  };
  auto readHeader = [&]() -> bool {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd_, pending_, deadline)) return false;
    }
    // Keeps the CRLF of the last header line, which TakeLine needs to find that line, and drops
    // only the empty line.
    std::string block = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    std::string line;
    if (!TakeLine(block, line) || !ParseStatusLine(line, r)) return false;
    while (TakeLine(block, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    return true;
  };
  // Interim answers (100 Continue) come before the real one.
  do {
    // Starts afresh so that headers of an interim answer do not mix with those of the final one.
    r = HttpResponse{};
    if (!readHeader()) return fail();
  } while (r.status >= 100 && r.status < 200 && r.status != 101);

  // Below 200 only 101 gets past the loop. Bytes after its header belong to the new protocol and
  // stay in pending_ for ReadBytes.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;

  // Looked at before Content-Length, so chunked framing wins when both are present. Any value but
  // "identity" is read as chunked.
  std::string te = r.Header("Transfer-Encoding");
  if (!te.empty() && strcasecmp(te.c_str(), "identity") != 0) {
    for (;;) {
      std::string line;
      while (!TakeLine(pending_, line)) {
        if (!Fill(fd_, pending_, deadline)) return fail();
      }
      // The size is hexadecimal and strtoul stops at a chunk extension: "1a;x=y" gives 26.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer fields up to the empty line.
        for (;;) {
          while (!TakeLine(pending_, line)) {
            if (!Fill(fd_, pending_, deadline)) return fail();
          }
          if (line.empty()) return r;
        }
      }
      // The two extra bytes are the CRLF that ends the chunk's data; they are erased with it but
      // kept out of the body.
      while (pending_.size() < size + 2) {
        if (!Fill(fd_, pending_, deadline)) return fail();
      }
      r.body.append(pending_, 0, size);
      pending_.erase(0, size + 2);
    }
  }
  if (r.HasHeader("Content-Length")) {
    size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < length) {
      if (!Fill(fd_, pending_, deadline)) {
        // The partial body is kept for the caller to look at, though the status becomes 0.
        r.body = pending_;
        return fail();
      }
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }
  // No framing: the body runs to the end of the connection.
  while (Fill(fd_, pending_, deadline)) {
  }
  if (Clock::now() >= deadline) return fail();
  r.body = std::move(pending_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  pending_.clear();
  return r;
}

std::string HttpConnection::ReadBytes(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < n && Fill(fd_, pending_, deadline)) {
  }
  // substr stops at the end of the buffer, so a short read returns what came; bytes past n wait
  // for the next call.
  std::string bytes = pending_.substr(0, n);
  pending_.erase(0, bytes.size());
  return bytes;
}

bool HttpConnection::ClosedWithin(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection counts as closed too, not only an orderly end.
    if (n <= 0) return true;
  }
}

HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders, const std::string& body) {
  std::string msg = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : extraHeaders) {
    // A caller's own Host line, in any case, replaces the default one, so tests can send other
    // host names.
    if (h.size() >= 5 && strncasecmp(h.c_str(), "host:", 5) == 0) hasHost = true;
  }
  if (!hasHost) msg += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  msg += "Connection: close\r\n";
  for (const auto& h : extraHeaders) msg += h + "\r\n";
  if (!body.empty()) msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  msg += "\r\n" + body;
  HttpConnection c(port);
  // A failed send gives status 0, as a failed read does, while a failed connect throws from the
  // constructor.
  if (!c.Send(msg)) return HttpResponse{};
  return c.Read(method == "HEAD");
}

}  // namespace morgenfeld::testsupport
