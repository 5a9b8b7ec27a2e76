#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/http/detail/connection.h"
#include "internal/platform/http/detail/listener.h"
#include "internal/platform/http/http.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http {

// Everything one running ListenAndServe shares with Close, Shutdown and OpenConnections.
struct Server::Control {
  explicit Control(size_t headerBudget) : headerBudget(headerBudget) {}

  std::mutex mu;
  bool closed = false;
  detail::Listener* listener = nullptr;  // set while serving
  std::atomic<int64_t> open{0};          // the connections open now, shared with every connection
  detail::HeaderBudget headerBudget;     // shared with every connection as well
};

Server::Server(std::string addr, Handler handler, Timeouts timeouts, unsigned threads,
               Limits limits)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      timeouts_(timeouts),
      threads_(threads),
      limits_(limits),
      control_(std::make_shared<Control>(limits.headerBudget)) {}

Server::~Server() = default;
Server::Server(Server&&) noexcept = default;

void Server::Close() {
  std::lock_guard lock(control_->mu);
  control_->closed = true;
  if (control_->listener) control_->listener->Shutdown();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard lock(control_->mu);
  control_->closed = true;
  if (control_->listener) control_->listener->Drain(grace);
}

int64_t Server::OpenConnections() const { return control_->open.load(std::memory_order_relaxed); }

int64_t Server::HeaderBytes() const { return control_->headerBudget.held(); }

errors::Error Server::ListenAndServe() {
  const detail::Config config{handler_, timeouts_, limits_, control_->open, control_->headerBudget};
  // One loop per core by default: a connection lives on one of them, so its handlers and tasks
  // never run concurrently, and waking a task wakes exactly the thread that owns it.
  const unsigned threads =
      threads_ > 0 ? threads_ : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<task::Loop>> loops;
  std::vector<task::Loop*> loopPointers;
  for (unsigned i = 0; i < threads; ++i) {
    loopPointers.push_back(loops.emplace_back(std::make_unique<task::Loop>()).get());
  }
  detail::Listener listener(loopPointers, config);
  if (auto err = listener.Listen(addr_)) return err;
  {
    std::lock_guard lock(control_->mu);
    if (control_->closed) return ErrServerClosed;
    control_->listener = &listener;
  }
  listener.Start();
  std::vector<std::thread> io;
  for (unsigned i = 1; i < threads; ++i) io.emplace_back([&loops, i] { loops[i]->Run(); });
  loops.front()->Run();
  for (auto& t : io) t.join();
  {
    std::lock_guard lock(control_->mu);
    control_->listener = nullptr;
  }
  if (listener.error()) return listener.error();
  return ErrServerClosed;
}

}  // namespace morgenfeld::platform::http
