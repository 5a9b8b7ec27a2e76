/*
 * Relays HTTP requests between loopback clients and an upstream server, and answers chosen ones
 * itself with an error. One thread accepts connections and starts a Serve thread for each; Serve
 * passes requests on one by one through PassOn, while a further thread pumps the answers back
 * unread. The mutex guards the fault table, the open sockets and the thread list. Threads are
 * stopped by shutting their sockets down, which ends their blocking calls, and a descriptor is
 * closed only when its users are done.
 */
#include "tests/e2e/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/webdav_server.h"

namespace morgenfeld::e2e {

namespace {

// How long a connection may wait for bytes before the proxy gives up on it.
constexpr int kIdleMs = 30'000;

// One send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a closed
// peer into an error return; otherwise SIGPIPE would end the test process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads what has arrived on `fd` into `buf`, waiting up to kIdleMs; false on end or error.
bool ReadSome(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kIdleMs) <= 0) return false;
  char chunk[16384];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The value of header `name` in `head`, or empty.
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t len = strlen(name);
  // Starting at the first line break skips the request line. The colon must follow the name
  // directly, so a longer name with the same beginning does not match.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t line = at + 2;
    if (strncasecmp(head.c_str() + line, name, len) == 0 && head.compare(line + len, 1, ":") == 0) {
      const size_t end = head.find("\r\n", line);
      std::string value = head.substr(line + len + 1, end - line - len - 1);
      // If the value is empty or all blanks, the search gives npos and everything is erased.
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

// Copies everything from `from` to `to` until either side ends.
void Pump(int from, int to) {
  std::string buf;
  while (ReadSome(from, buf)) {
    if (!WriteAll(to, buf.data(), buf.size())) break;
    buf.clear();
  }
  // Closes only the sending direction, so the peer sees the end of the answers.
  shutdown(to, SHUT_WR);
}

}  // namespace

FaultProxy::FaultProxy() {
  fd_ = testsupport::ListenOnLoopback(128, port_);
  acceptor_ = std::thread([this] { Accept(); });
}

// The acceptor is joined first, so no thread or socket can be added afterwards. The serving
// threads are joined without the lock, because each takes it at its end and would deadlock
// otherwise.
FaultProxy::~FaultProxy() {
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  close(fd_);
}

std::string FaultProxy::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::Fail(const std::string& pathPart, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    faults_.erase(pathPart);
  } else {
    faults_[pathPart] = status;
  }
}

void FaultProxy::Accept() {
  while (!stopping_) {
    // Fails once the destructor shuts the listening socket down, which is how the loop normally
    // ends.
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

int FaultProxy::FaultFor(const std::string& head) {
  // For "GET /a/b HTTP/1.1" start is 4 and the target is "/a/b". If several parts match, the first
  // in map order decides.
  const size_t start = head.find(' ') + 1;
  const std::string target = head.substr(start, head.find(' ', start) - start);
  std::lock_guard lock(mu_);
  for (const auto& [part, status] : faults_) {
    if (target.find(part) != std::string::npos) return status;
  }
  return 0;
}

// Passes requests on one at a time (the client sends the next one only after its answer), so
// each request head can be looked at; the answers flow back on a thread of their own.
void FaultProxy::Serve(int client) {
  // Read once per connection, so a later SetUpstream affects new connections only.
  const int upstream = upstream_ > 0 ? ConnectLoopback(upstream_) : -1;
  std::thread back;
  if (upstream >= 0) {
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(upstream);
    }
    back = std::thread([client, upstream] { Pump(upstream, client); });
    std::string buf;
    while (PassOn(client, upstream, buf)) {
    }
  }
  shutdown(client, SHUT_RDWR);
  if (upstream >= 0) {
    // Wakes the pump from its poll; without this the join could wait for the idle limit.
    shutdown(upstream, SHUT_RDWR);
    back.join();
  }
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    auto it = std::find(sockets_.begin(), sockets_.end(), fd);
    if (fd >= 0 && it != sockets_.end()) {
      // Removal and close share one lock, so the destructor cannot shut down a number the system
      // has already given to another socket.
      sockets_.erase(it);
      close(fd);
    }
  }
}

// buf may keep bytes of the next request between calls, so it is searched before anything is read.
bool FaultProxy::PassOn(int client, int upstream, std::string& buf) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(client, buf)) return false;
  }
  const std::string head = buf.substr(0, end + 4);
  if (int status = FaultFor(head); status != 0) {
    ++failed_;
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               " Injected Fault\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    WriteAll(client, answer.data(), answer.size());
    // The request's body may still be unread and would be mistaken for the next head, so the
    // connection has to end here.
    return false;
  }
  // Without a Content-Length the empty text parses as 0, and the request ends with its head.
  const size_t whole =
      head.size() + std::strtoull(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
  while (buf.size() < whole) {
    if (!ReadSome(client, buf)) return false;
  }
  if (!WriteAll(upstream, buf.data(), whole)) return false;
  buf.erase(0, whole);
  return true;
}

}  // namespace morgenfeld::e2e
