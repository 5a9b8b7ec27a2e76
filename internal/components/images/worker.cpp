#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/components/images/derive.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::images {

namespace errors = platform::errors;
namespace task = platform::task;

namespace {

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
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

Workers& Shared() {
  // Half the cores at most: the rest keep answering requests while images are being made.
  static Workers* workers =
      new Workers(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  return *workers;
}

}  // namespace

errors::Result<Resized> ResizeOnWorker(std::string_view bytes, Variant v) {
  errors::Result<Resized> result{Resized{}};
  task::Event done;
  Shared().Post([&] {
    result = Resize(bytes, v);
    done.Notify();
  });
  done.Wait();
  return result;
}

}  // namespace morgenfeld::images
