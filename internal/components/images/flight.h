// One making shared by every request that asks for the same thing while it is being made: the
// first request for a key leads (it has the thing made), later ones join, and each of them waits,
// no longer than its own deadline, for the outcome the leader reports. A waiting task holds no
// thread: its loop serves other requests meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/task/task.h"

namespace morgenfeld::images {

using Clock = std::chrono::steady_clock;

// A wake-up that comes from Fire or from the clock, whichever is first. Made (with
// std::make_shared) and waited for once by one task or thread; fired from any thread, any number
// of times.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  Wakeup();
  // Wakes the waiter, if it was not woken yet.
  void Fire();
  // Waits until Fire or `deadline`: suspends the calling task (on a timer of its loop), or blocks
  // the calling thread outside a task. Call once, from the maker.
  void WaitUntil(Clock::time_point deadline);

 private:
  std::mutex mu_;
  bool fired_ = false;
  std::condition_variable cv_;   // outside a task
  platform::task::Event event_;  // inside a task
  const bool inTask_;
};

template <class T>
class Flights;

// One making under way, and the outcome once there is one. Safe from many threads.
template <class T>
class Flight {
 public:
  // The outcome; waits for it until `deadline` (see Wakeup::WaitUntil), and nothing when the
  // deadline passes first.
  std::optional<T> Wait(Clock::time_point deadline) {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mu_);
      if (value_) return value_;
      if (Clock::now() >= deadline) return std::nullopt;
      wakeup = std::make_shared<Wakeup>();
      waiters_.push_back(wakeup);
    }
    wakeup->WaitUntil(deadline);
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  friend class Flights<T>;

  void finish(T value) {
    std::vector<std::shared_ptr<Wakeup>> waiters;
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    for (const auto& w : waiters) w->Fire();
  }

  std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// The flights under way, by key. Safe from many threads.
template <class T>
class Flights {
 public:
  struct Joined {
    std::shared_ptr<Flight<T>> flight;
    // The caller started the flight and must Finish it, whatever happens.
    bool leader = false;
  };

  // The flight of `key`: the one under way, or a new one that the caller leads.
  Joined Join(const std::string& key) {
    std::lock_guard lock(mu_);
    auto [it, added] = flights_.try_emplace(key);
    if (added) it->second = std::make_shared<Flight<T>>();
    return {it->second, added};
  }

  // Ends `flight` of `key` with `value`: every waiter gets it, and the next Join of `key` starts
  // a new flight.
  void Finish(const std::string& key, const std::shared_ptr<Flight<T>>& flight, T value) {
    {
      std::lock_guard lock(mu_);
      auto it = flights_.find(key);
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    flight->finish(std::move(value));
  }

  // The flights under way now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return flights_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight<T>>> flights_;
};

}  // namespace morgenfeld::images
