#include "internal/platform/log/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace morgenfeld::platform::log {
namespace {

// How the caller of Put may write to a descriptor without waiting for its reader.
enum class Direct {
  kWrite,  // a regular file or a device such as /dev/null: any write, which never waits for one
  kSend,   // a socket (journald's): a send that must not wait
  kNone,   // a pipe, a terminal: through the writer thread
};

// Asked for every Put, since tests point standard error elsewhere as they go.
Direct DirectWay(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Direct::kNone;
  if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd) == 0)) return Direct::kWrite;
  return S_ISSOCK(st.st_mode) ? Direct::kSend : Direct::kNone;
}

// Whether one write(2) of any size to `fd` stays whole: the kernel serialises the writes to a
// regular file, to a pipe only those up to PIPE_BUF bytes.
bool WritesStayWhole(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t CountLines(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes `bytes`, leaving in it what was not written; false on a write error. With `wait`, a
// descriptor that takes nothing now (O_NONBLOCK set by whoever shares it) is waited for.
bool WriteAll(int fd, std::string_view& bytes, bool wait) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

// Where the first run of whole lines of up to PIPE_BUF bytes in `lines` ends; a longer line is a
// run of its own.
size_t RunEnd(std::string_view lines) {
  if (lines.size() <= PIPE_BUF) return lines.size();
  size_t end = lines.rfind('\n', PIPE_BUF - 1) + 1;
  if (end == 0) end = lines.find('\n') + 1;
  return end == 0 ? lines.size() : end;
}

// Sends `lines` without waiting, in runs of whole lines of up to PIPE_BUF bytes, which a local
// socket takes whole or not at all, so that runs of several threads never split each other's
// lines; a longer line is left to the writer thread. Leaves in `lines` what was not sent; false
// when something is left.
bool SendNow(int fd, std::string_view& lines) {
  while (!lines.empty()) {
    const size_t end = RunEnd(lines);
    if (end > PIPE_BUF) return false;
    const ssize_t n = send(fd, lines.data(), end, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    lines.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `lines` in as few writes as keep each line whole, also beside other writers of the same
// pipe: all at once where the kernel keeps any write whole, otherwise in runs. Waits for the
// descriptor; false on a write error, with what was not written left in `lines`.
bool WriteRuns(int fd, std::string_view& lines) {
  const bool anySize = lines.size() <= PIPE_BUF || WritesStayWhole(fd);
  while (!lines.empty()) {
    const size_t end = anySize ? lines.size() : RunEnd(lines);
    std::string_view run = lines.substr(0, end);
    const bool written = WriteAll(fd, run, true);
    lines.remove_prefix(end - run.size());
    if (!written) return false;
  }
  return true;
}

}  // namespace

LineWriter::LineWriter(int fd, Options options) : fd_(fd), options_(std::move(options)) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Put(std::string_view lines) {
  if (lines.empty()) return;
  // Behind queued lines a line must wait its turn, or a thread's lines would overtake its own.
  if (!queued_.load(std::memory_order_acquire) && PutNow(lines)) return;
  Queue(lines);
}

bool LineWriter::PutNow(std::string_view& lines) {
  const Direct way = DirectWay(fd_);
  if (way == Direct::kNone) return false;
  // Never beside the writer thread: a socket may split its long writes.
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock() || queued_.load(std::memory_order_acquire)) return false;
  return way == Direct::kWrite ? WriteAll(fd_, lines, false) : SendNow(fd_, lines);
}

void LineWriter::Queue(std::string_view lines) {
  {
    std::lock_guard lock(mu_);
    // Once a line is dropped, so is every later one until the writer takes the queue: the line
    // that counts them then stands where they are missing.
    if (dropping_ || (!pending_.empty() && pending_.size() + lines.size() > options_.capacity)) {
      dropping_ = true;
      dropped_ += CountLines(lines);
      return;
    }
    pending_.append(lines);
    queued_.store(true, std::memory_order_relaxed);
    if (!thread_.joinable()) Start();
  }
  ready_.notify_one();
}

void LineWriter::Start() {
  // The writer takes no signal: the stop signals are for the threads that handle them, and a
  // write to a pipe whose reader has gone then fails with EPIPE instead of raising SIGPIPE.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // The lines wait in the queue, dropped once it is full; the next one to queue tries again.
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void LineWriter::Run() {
  std::string batch;
  uint64_t lost = 0;  // lines dropped or refused since the descriptor last took lines
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    batch.swap(pending_);
    lost += std::exchange(dropped_, 0);
    dropping_ = false;
    lock.unlock();
    WriteBatch(batch, lost);
    batch.clear();
    lock.lock();
    if (pending_.empty()) {
      queued_.store(false, std::memory_order_release);
      drained_.notify_all();
    }
  }
}

void LineWriter::WriteBatch(std::string_view batch, uint64_t& lost) {
  std::unique_lock gate(gate_);
  if (!WriteRuns(fd_, batch)) {
    lost += CountLines(batch);
    return;
  }
  if (lost > 0 && options_.droppedLine) {
    const std::string note = options_.droppedLine(lost);
    std::string_view noteRest = note;
    WriteRuns(fd_, noteRest);
  }
  lost = 0;
}

bool LineWriter::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, limit,
                           [this] { return !queued_.load(std::memory_order_relaxed); });
}

}  // namespace morgenfeld::platform::log
