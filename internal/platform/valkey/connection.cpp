#include "internal/platform/valkey/connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace morgenfeld::platform::valkey {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// strerror in the lower-case form the rest of the error text uses.
std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::pair<HostPort, Error> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {{}, errors::New(fmt::format("address {}: missing port in address", address))};
  }
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  if (hp.port.empty()) {
    return {{}, errors::New(fmt::format("address {}: missing port in address", address))};
  }
  return {hp, {}};
}

// Connects one resolved address within `limit`; returns the blocking socket or an errno.
std::pair<int, int> connectWithin(const addrinfo& ai, std::chrono::milliseconds limit) {
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return {-1, errno};
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close(fd);
      return {-1, e};
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    int soError = 0;
    socklen_t len = sizeof soError;
    if (r == 0)
      soError = ETIMEDOUT;
    else if (r < 0)
      soError = errno;
    else
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      close(fd);
      return {-1, soError};
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, 0};
}

// Dials one "host:port"; the error text follows the form "dial tcp ADDR: connect: REASON".
std::pair<int, Error> dial(const std::string& address, std::chrono::milliseconds limit) {
  auto [hp, err] = splitAddress(address);
  if (err) return {-1, err};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) {
    return {-1, errors::New(fmt::format("dial tcp: lookup {}: {}", hp.host, gai_strerror(rc)))};
  }
  int lastErrno = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    auto [got, e] = connectWithin(*ai, limit);
    fd = got;
    lastErrno = e;
  }
  freeaddrinfo(found);
  if (fd >= 0) return {fd, {}};
  if (lastErrno == ETIMEDOUT) {
    return {-1, errors::New(fmt::format("dial tcp {}: i/o timeout", address))};
  }
  return {-1, errors::New(fmt::format("dial tcp {}: connect: {}", address, errnoText(lastErrno)))};
}

void setSocketOptions(int fd, std::chrono::milliseconds writeLimit) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = writeLimit.count() / 1000;
  tv.tv_usec = (writeLimit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string Connection::Format(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  std::string out(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
  return out;
}

// The callers whose commands left in one batch. They sleep on one word and are woken together,
// with one call, once the last reply of the batch is in: waking each caller on its own costs a
// system call per command and was the largest cost under many threads.
struct Connection::Group {
  std::atomic<uint32_t> landed{0};
  std::atomic<bool> sleeping{false};

  void wake() {
    landed.store(1);
    if (sleeping.load()) {
      syscall(SYS_futex, &landed, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
  }
};

// A caller waiting for its reply. Its group is kept alive by the connection until woken, so the
// waiter may leave as soon as it sees `done`.
struct Connection::Pending {
  std::atomic<bool> done{false};
  Reply reply;
  std::shared_ptr<Group> group;

  void fulfil(Reply r) {
    reply = std::move(r);
    done.store(true, std::memory_order_release);
  }

  // Waits up to `limit`; whether the reply came.
  bool waitFor(std::chrono::nanoseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done.load(std::memory_order_acquire)) {
      // Announced before the last look, so that a wake-up cannot slip in between.
      group->sleeping.store(true);
      if (done.load() || group->landed.load() != 0) continue;
      auto left = deadline - Clock::now();
      if (left <= std::chrono::nanoseconds(0)) return done.load();
      timespec ts{};
      ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      ts.tv_nsec = (left - std::chrono::seconds(ts.tv_sec)).count();
      syscall(SYS_futex, &group->landed, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
    return true;
  }
};

Connection::Connection(int fd, std::string peer, const Options& options)
    : fd_(fd),
      peer_(std::move(peer)),
      readTimeout_(options.readTimeout),
      pipelining_(options.pipelining),
      reader_(redisReaderCreate()),
      lastRead_(nowNanos()) {
  // The reader keeps up to 1 MiB of buffer between reads instead of giving back everything above
  // 16 KiB each time, which replies of a few kilobytes each would otherwise cause over and over.
  reader_->maxbuf = 1 << 20;
}

std::pair<std::shared_ptr<Connection>, Error> Connection::Open(const Options& options) {
  if (options.addresses.empty()) return {nullptr, errors::New("valkey: no address given")};
  Error err;
  for (const auto& address : options.addresses) {
    auto [fd, dialErr] = dial(address, options.connectTimeout);
    if (dialErr) {
      err = dialErr;
      continue;
    }
    setSocketOptions(fd, options.readTimeout);
    std::shared_ptr<Connection> conn(new Connection(fd, address, options));
    std::vector<std::string> hello = {"PING"};
    if (!options.password.empty()) hello = {"AUTH", options.password};
    // The handshake runs before the reader thread exists, so it uses the serial path.
    Reply reply = conn->doSerial(Format(hello));
    if (Error replyErr = reply.Err()) return {nullptr, replyErr};
    if (conn->pipelining_) conn->readerThread_ = std::thread([c = conn.get()] { c->readLoop(); });
    return {conn, {}};
  }
  return {nullptr, err};
}

Connection::~Connection() {
  fail(errors::New("valkey: connection closed"));
  if (readerThread_.joinable()) readerThread_.join();
  close(fd_);
  redisReaderFree(reader_);
}

Reply Connection::Do(std::string_view command) {
  return pipelining_ ? doPipelined(command) : doSerial(command);
}

Reply Connection::doPipelined(std::string_view command) {
  Pending pending;
  bool writer = false;
  {
    std::lock_guard lock(mu_);
    if (failure_) return Reply::FromError(failure_);
    waiting_.push_back(&pending);
    if (!openGroup_) openGroup_ = std::make_shared<Group>();
    pending.group = openGroup_;
    queued_.append(command);
    ++queuedCount_;
    // One batch is on the wire at a time. While its replies are due, new commands gather here
    // and leave together once the last reply came in, so the server reads many per call.
    writer = !writing_ && unanswered_ == 0;
    if (writer) writing_ = true;
  }
  if (writer) flush();
  wait(pending);
  return std::move(pending.reply);
}

void Connection::flush() {
  std::unique_lock lock(mu_);
  // The check repeats after each write: replies may all have come in while this thread wrote,
  // and then nobody else would send what gathered meanwhile.
  while (!failure_ && !queued_.empty() && unanswered_ == 0) {
    batch_.clear();
    batch_.swap(queued_);
    flightGroup_ = std::move(openGroup_);
    unanswered_ += queuedCount_;
    queuedCount_ = 0;
    lock.unlock();
    Error err = writeAll(batch_);
    lock.lock();
    if (err) {
      writing_ = false;
      lock.unlock();
      fail(err);
      return;
    }
  }
  writing_ = false;
}

void Connection::wait(Pending& pending) {
  while (!pending.waitFor(readTimeout_)) {
    // Only a connection that stayed silent for the whole time-out counts as hung; one that is
    // busy sending earlier replies is given more time.
    auto silent = std::chrono::nanoseconds(nowNanos() - lastRead_.load());
    if (silent >= readTimeout_) fail(timeoutError("read"));
  }
}

void Connection::readLoop() {
  std::vector<char> buf(256 * 1024);
  std::vector<redisReply*> replies;
  std::vector<Pending*> owners;
  while (true) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n == 0 ? errors::New(fmt::format("read tcp {}: EOF", peer_))
                  : transportError("read", errno));
      return;
    }
    lastRead_.store(nowNanos());
    replies.clear();
    if (Error err = parse(buf.data(), static_cast<size_t>(n), replies)) {
      for (auto* r : replies) freeReplyObject(r);
      fail(err);
      return;
    }
    if (replies.empty()) continue;
    owners.clear();
    bool writer = false;
    std::shared_ptr<Group> landed;
    {
      std::lock_guard lock(mu_);
      if (!failure_ && replies.size() <= unanswered_) {
        auto end = waiting_.begin() + static_cast<long>(replies.size());
        owners.assign(waiting_.begin(), end);
        waiting_.erase(waiting_.begin(), end);
        unanswered_ -= replies.size();
        if (unanswered_ == 0) landed = std::move(flightGroup_);
        writer = !writing_ && unanswered_ == 0 && !queued_.empty();
        if (writer) writing_ = true;
      }
    }
    if (owners.size() != replies.size()) {
      for (auto* r : replies) freeReplyObject(r);
      fail(errors::New("valkey: reply without a command"));
      return;
    }
    // The next batch goes out before the callers are woken, so the server has work meanwhile.
    if (writer) flush();
    for (size_t i = 0; i < replies.size(); ++i) {
      owners[i]->fulfil(Reply(std::shared_ptr<const redisReply>(replies[i], freeReplyObject)));
    }
    if (landed) landed->wake();
  }
}

Error Connection::parse(const char* data, size_t size, std::vector<redisReply*>& replies) {
  // The reader moves its unread rest to the front after every reply, so it gets small pieces:
  // fed a whole large read at once, it would copy most of it again for each reply.
  constexpr size_t piece = 16 * 1024;
  for (size_t off = 0; off < size; off += piece) {
    redisReaderFeed(reader_, data + off, std::min(piece, size - off));
    while (true) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
        return errors::New(fmt::format("valkey: protocol error: {}", reader_->errstr));
      }
      if (reply == nullptr) break;
      replies.push_back(static_cast<redisReply*>(reply));
    }
  }
  return {};
}

void Connection::fail(const Error& err) {
  std::deque<Pending*> orphans;
  std::shared_ptr<Group> flying, open;
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
    broken_.store(true, std::memory_order_release);
    orphans.swap(waiting_);
    flying = std::move(flightGroup_);
    open = std::move(openGroup_);
    queued_.clear();
    queuedCount_ = 0;
    unanswered_ = 0;
  }
  // Wakes the reader thread from its blocking read.
  shutdown(fd_, SHUT_RDWR);
  for (auto* p : orphans) p->fulfil(Reply::FromError(err));
  if (flying) flying->wake();
  if (open) open->wake();
}

Error Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return timeoutError("write");
      return transportError("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Reply Connection::doSerial(std::string_view command) {
  std::lock_guard serial(serial_);
  {
    std::lock_guard lock(mu_);
    if (failure_) return Reply::FromError(failure_);
  }
  if (Error err = writeAll(command)) {
    fail(err);
    return Reply::FromError(err);
  }
  auto [reply, err] = readOne();
  if (err) {
    fail(err);
    return Reply::FromError(err);
  }
  return Reply(std::shared_ptr<const redisReply>(reply, freeReplyObject));
}

std::pair<redisReply*, Error> Connection::readOne() {
  std::vector<char> buf(16 * 1024);
  while (true) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      return {nullptr, errors::New(fmt::format("valkey: protocol error: {}", reader_->errstr))};
    }
    if (reply != nullptr) return {static_cast<redisReply*>(reply), {}};
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(readTimeout_.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return {nullptr, timeoutError("read")};
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return {nullptr, errors::New(fmt::format("read tcp {}: EOF", peer_))};
    if (n < 0) return {nullptr, transportError("read", errno)};
    redisReaderFeed(reader_, buf.data(), static_cast<size_t>(n));
  }
}

Error Connection::transportError(const char* op, int errnum) const {
  return errors::New(fmt::format("{} tcp {}: {}", op, peer_, errnoText(errnum)));
}

Error Connection::timeoutError(const char* op) const {
  return errors::New(fmt::format("{} tcp {}: i/o timeout", op, peer_));
}

}  // namespace morgenfeld::platform::valkey
