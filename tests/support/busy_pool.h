// Takes every thread of a task::Pool, and as many places in its queue as asked, until Release, for
// tests of what a caller does when the pool cannot take its job.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/task/pool.h"

namespace morgenfeld::testing {

class BusyPool {
 public:
  // Returns once `threads` jobs hold the pool's threads and `queued` more wait in its queue.
  BusyPool(platform::task::Pool& pool, unsigned threads, std::size_t queued)
      : state_(std::make_shared<State>()) {
    for (unsigned i = 0; i < threads; ++i) {
      callers_.emplace_back(
          [&pool, state = state_] { EXPECT_FALSE(pool.Run([state] { state->Hold(); }, kLong)); });
    }
    std::unique_lock lock(state_->mu);
    EXPECT_TRUE(state_->cv.wait_for(lock, kLong, [&] { return state_->holding == threads; }));
    lock.unlock();
    for (std::size_t i = 0; i < queued; ++i) {
      callers_.emplace_back([&pool] { EXPECT_FALSE(pool.Run([] {}, kLong)); });
    }
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (pool.Waiting() < queued && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.Waiting(), queued);
  }
  ~BusyPool() { Release(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

  // Lets the held jobs end and waits for every job this object handed over.
  void Release() {
    {
      std::lock_guard lock(state_->mu);
      state_->open = true;
    }
    state_->cv.notify_all();
    for (std::thread& t : callers_) t.join();
    callers_.clear();
  }

 private:
  // Far beyond what any test waits.
  static constexpr std::chrono::seconds kLong{30};

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    unsigned holding = 0;
    bool open = false;

    void Hold() {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    }
  };

  std::shared_ptr<State> state_;
  std::vector<std::thread> callers_;
};

}  // namespace morgenfeld::testing
