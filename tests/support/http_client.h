// A raw HTTP/1.1 client over real sockets for black-box tests of the server.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace morgenfeld::testsupport {

struct HttpResponse {
  int status = 0;  // 0 when no response came
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first value of a header (name compared without case), or empty text.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A socket connected to 127.0.0.1:port, with TCP_NODELAY set; -1 (errno set) when it cannot
// connect.
int ConnectLoopback(int port);

// One connection to 127.0.0.1:port. Throws std::runtime_error when it cannot connect.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends raw bytes; false when the peer has closed.
  bool Send(const std::string& bytes);
  // Reads one response (for a HEAD request pass head = true: no body is expected). A status of 0
  // means the connection closed or `limit` passed first.
  HttpResponse Read(bool head = false,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // True when the server has closed the connection within `limit` (reads until EOF).
  bool ClosedWithin(std::chrono::milliseconds limit);
  // The next `n` bytes as they arrive (fewer when the connection closes or `limit` passes), for
  // answers that Read would step over, such as an interim "100 Continue".
  std::string ReadBytes(size_t n,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends one request and reads its response on a fresh connection. `extraHeaders` are whole lines
// without CRLF ("Accept-Language: en").
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders = {},
                     const std::string& body = "");

}  // namespace morgenfeld::testsupport
