/*
 * Listens on loopback with one accepting thread and gives each connection a thread of its own,
 * which splits the incoming bytes into commands and answers them as the current mode says. The
 * stop flag, the connection list and the per-read counts share one mutex. Shutdown sets the flag,
 * wakes every blocked thread, then joins the acceptor before the connection threads.
 */
#include "tests/support/fake_valkey.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace morgenfeld::testsupport {

struct FakeValkey::Conn {
  int fd = -1;
  std::vector<int> commandsPerRead;  // guarded by the server's mu_
  std::thread thread;
};

FakeValkey::FakeValkey(Options options) : dripEvery_(options.dripEvery), mode_(options.mode) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    close(listenFd_);
    throw std::runtime_error("fake valkey: cannot listen on port " + std::to_string(options.port));
  }
  // With port 0 the kernel has chosen the port at bind, so the real number is read back here.
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeValkey::~FakeValkey() {
  {
    // Flag and shutdowns share one lock with acceptLoop: a new connection is either already listed
    // and shut down here, or its acceptor sees the flag and closes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Wakes the blocked accept.
  shutdown(listenFd_, SHUT_RDWR);
  // After this join nothing adds to conns_, so the loop below needs no lock. Holding it there
  // could deadlock with a serve thread that wants mu_.
  acceptor_.join();
  close(listenFd_);
  for (auto& c : conns_) {
    c->thread.join();
    close(c->fd);
  }
}

std::string FakeValkey::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::vector<int>> FakeValkey::CommandsPerRead() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<int>> out;
  for (const auto& c : conns_) out.push_back(c->commandsPerRead);
  return out;
}

void FakeValkey::acceptLoop() {
  while (true) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // The list holds pointers so that the reference given to the thread stays valid when the
    // vector grows.
    conns_.push_back(std::make_unique<Conn>());
    Conn& conn = *conns_.back();
    conn.fd = fd;
    conn.thread = std::thread([this, &conn] { serve(conn); });
  }
}

void FakeValkey::serve(Conn& conn) {
  // Commands have the shape of array replies, so the reply reader splits them.
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(conn.fd, buf, sizeof buf);
    if (n <= 0) return;
    redisReaderFeed(reader.get(), buf, static_cast<size_t>(n));
    int commands = 0;
    std::string answers;
    void* command = nullptr;
    // An incomplete command yields a null reply and stays in the reader until a later read
    // completes it; that later read is the one that counts it.
    while (redisReaderGetReply(reader.get(), &command) == REDIS_OK && command != nullptr) {
      freeReplyObject(command);
      ++commands;
      Mode mode = mode_.load();
      if (mode == Mode::answer) answers += "+PONG\r\n";
      if (mode == Mode::drip && !drip(conn.fd, "+PONG\r\n")) return;
    }
    if (commands > 0) {
      // Recorded before the collected answers go out, so a client that has its +PONG finds the
      // read already counted.
      std::lock_guard lock(mu_);
      conn.commandsPerRead.push_back(commands);
    }
    if (!answers.empty() && send(conn.fd, answers.data(), answers.size(), MSG_NOSIGNAL) < 0) return;
  }
}

bool FakeValkey::drip(int fd, const std::string& bytes) {
  for (char c : bytes) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    std::unique_lock lock(mu_);
    // The wait gives up mu_ while it sleeps and ends early on a stop. It follows the last byte
    // too: 7 bytes at 2000 ms take 14 s.
    if (stopped_.wait_for(lock, dripEvery_, [this] { return stopping_; })) return false;
  }
  return true;
}

}  // namespace morgenfeld::testsupport
