#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/components/images/derive.h"

namespace morgenfeld::images {

namespace {

// How long the workers stay idle after a burst of jobs before the memory is handed back: long
// enough that a page's images, asked for one after another, cost one hand-back, not one each.
constexpr auto kSettle = std::chrono::seconds(2);

// Resizing is CPU work of tens of milliseconds: a few threads of its own do it, each job after
// the other. They live as long as the process (a static that is never destroyed), so that no
// job outlives a worker.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      auto ready = [this] { return !jobs_.empty(); };
      if (!dirty_) {
        cv_.wait(lock, ready);
      } else if (!cv_.wait_for(lock, kSettle, ready)) {
        if (running_ == 0 && dirty_) trim(lock);
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running_;
      dirty_ = true;
    }
  }

  // A resize decodes, scales and encodes through buffers of many megabytes on several threads;
  // the allocator keeps what they freed for reuse, and after a burst the process would stay at
  // its peak. Handing the free pages back costs a few milliseconds, once per burst.
  void trim(std::unique_lock<std::mutex>& lock) {
    dirty_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned running_ = 0;
  bool dirty_ = false;  // jobs ran since the last hand-back
};

Workers& Shared() {
  static Workers* workers = new Workers(WorkerCount());
  return *workers;
}

}  // namespace

void RunOnWorker(std::function<void()> job) { Shared().Post(std::move(job)); }

// Half the cores at most: the rest keep answering requests while images are being made. Known
// without starting the workers, which start with the first job.
unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

}  // namespace morgenfeld::images
