#include "internal/components/images/flight.h"

#include <boost/asio/steady_timer.hpp>

namespace morgenfeld::images {

namespace task = platform::task;

Wakeup::Wakeup() : inTask_(task::InTask()) {}

void Wakeup::Fire() {
  // Only the first wake-up reaches the event (a second would resume the task wherever it waits
  // next), and never one after the waiter has gone: the lock orders it against the end of
  // WaitUntil.
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  if (inTask_) {
    event_.Notify();
  } else {
    cv_.notify_all();
  }
}

void Wakeup::WaitUntil(Clock::time_point deadline) {
  if (!inTask_) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return fired_; });
    fired_ = true;
    return;
  }
  // A task unwound while it waits (its loop going away) must not be woken later.
  struct settle {
    Wakeup& w;
    ~settle() {
      std::lock_guard lock(w.mu_);
      w.fired_ = true;
    }
  } settled{*this};
  // The timer's handler keeps the wake-up alive: it runs (cancelled) after this returns.
  boost::asio::steady_timer timer(task::Loop::Current()->context(), deadline);
  timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->Fire(); });
  event_.Wait();
  timer.cancel();
}

}  // namespace morgenfeld::images
