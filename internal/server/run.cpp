#include "internal/server/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/server/admin.h"
#include "internal/server/server.h"

namespace morgenfeld::server {
namespace {

namespace http = platform::http;
namespace mlog = platform::log;
namespace errors = platform::errors;
using Clock = std::chrono::steady_clock;

// How long past the grace the process waits for handlers that were cut off to return before it
// ends without them.
constexpr auto kAfterGrace = std::chrono::seconds(1);

// The write end of the pipe the stop signals are reported through: a signal handler may do no
// more than write(2), and it covers every thread, also those that libraries start.
int signalPipe = -1;

void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(signalPipe, &byte, 1);
  errno = saved;
}

// Routes SIGTERM and SIGINT into a pipe; its read end, or -1 when that fails.
int catchStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  signalPipe = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return fds[0];
}

// A write to a pipe or socket whose reader has gone (a log piped into `head`, a client that hung
// up) then fails with EPIPE where it is made, instead of ending the process.
void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Large buffers (an original image of megabytes, a resize's rows) come from mmap and go back to
// the system when freed. glibc raises its threshold to the largest block freed so far (up to
// 32 MiB), after which such buffers come from the arenas, where they stay resident long after a
// burst of resizes: a minute after 200 identical ones of a 49-megapixel PNG, 103 MB instead of 9 MB
// above the start.
//
// Fixing the threshold also fixes the trim threshold, at 128 KiB, which hands the heap's top back
// and faults it in again all the time under ordinary load; twice the mmap threshold is what glibc
// itself would pair with it. Not more: a thread's arena gives its top back only past this
// threshold (malloc_trim does not shrink those), so at 64 MiB a burst of resizes stayed resident.
void returnLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

// The next stop signal from the pipe `fd`, or 0 when `limit` passes first (never, when it is
// null).
int awaitSignal(int fd, const Clock::time_point* limit) {
  for (;;) {
    int timeout = -1;
    if (limit != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
      if (left.count() <= 0) return 0;
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    unsigned char byte = 0;
    if (read(fd, &byte, 1) == 1) return byte;
  }
}

// The shutdown, from the signal thread to the end of the process.
class Stopper {
 public:
  explicit Stopper(std::chrono::nanoseconds grace) : grace_(grace) {}

  std::atomic<bool>& stopping() { return stopping_; }

  // What the first signal shuts down, from when it serves until it is about to go.
  void Arm(Site* site) {
    std::lock_guard lock(mu_);
    site_ = site;
  }

  // Waits for the first signal and starts the shutdown, then for a second one or the end of the
  // grace and what follows it. Runs on a thread of its own that is never joined: the process may
  // end while it waits.
  void Watch(int fd) {
    const int first = awaitSignal(fd, nullptr);
    mlog::Info("Server stopping", {{"signal", signalName(first)}, {"grace", grace_}});
    stopping_.store(true);
    {
      std::lock_guard lock(mu_);
      if (site_ != nullptr) {
        if (site_->store.cache) site_->store.cache->StopRefresh();
        site_->http.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(grace_));
      }
    }
    const Clock::time_point limit = Clock::now() + grace_ + kAfterGrace;
    const int second = awaitSignal(fd, &limit);
    if (second != 0) std::_Exit(128 + second);
    // Handlers cut off at the grace have not returned: end without them. _Exit runs no exit
    // handlers, so the wait for the log's last lines is made here.
    Stopped();
    mlog::Drain(mlog::kExitDrain);
    std::_Exit(EXIT_SUCCESS);
  }

  // Logs "Server stopped", once, whichever way the process ends.
  void Stopped() {
    std::call_once(stoppedOnce_, [] {
      mlog::Info("Server stopped");
      mlog::FlushHeld();
    });
  }

 private:
  const std::chrono::nanoseconds grace_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Site* site_ = nullptr;  // guarded by mu_
  std::once_flag stoppedOnce_;
};

// Serves until the site has shut down; the status Run returns.
int Serve(const Settings& settings, Stopper& stopper) {
  auto [built, buildErr] = NewSite(settings);
  // What failed is logged where it did.
  if (buildErr) return EXIT_FAILURE;
  Site& site = *built;
  auto adminServer = NewAdminServer(settings, site, stopper.stopping());
  if (!adminServer.ok()) return EXIT_FAILURE;
  std::unique_ptr<http::Server> admin = std::move(*adminServer);
  mlog::Info("Server started", {{"addr", site.http.Addr()}});
  // The level is the operator's from here on; the start-up lines above are written at Info.
  mlog::SetLevel(settings.logLevel);
  std::thread adminThread;
  if (admin) {
    adminThread = std::thread([&admin] {
      errors::Error err = admin->ListenAndServe();
      if (err == http::ErrServerClosed) return;
      mlog::Error("Admin listener failed to start", {{"error", err}});
      mlog::FlushHeld();
      mlog::Drain(mlog::kExitDrain);
      std::_Exit(EXIT_FAILURE);
    });
  }
  stopper.Arm(&site);
  errors::Error err = site.http.ListenAndServe();
  stopper.Arm(nullptr);
  if (admin) {
    admin->Close();
    adminThread.join();
  }
  if (err != http::ErrServerClosed) {
    mlog::Error("Server failed to start", {{"error", err}});
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int Run(const errors::Result<Settings>& settings) {
  if (!settings.ok()) {
    mlog::Error("invalid settings", {{"err", settings.error()}});
    return EXIT_FAILURE;
  }
  ignoreBrokenPipes();
  returnLargeBuffers();
  const int signals = catchStopSignals();
  // Never freed: the signal thread may use it until the process has ended.
  Stopper* stopper = new Stopper(settings->shutdownGrace);
  if (signals >= 0) std::thread([stopper, signals] { stopper->Watch(signals); }).detach();
  const int status = Serve(*settings, *stopper);
  // The site and its store are gone by now, the refresh with them.
  if (status == EXIT_SUCCESS) stopper->Stopped();
  return status;
}

}  // namespace morgenfeld::server
