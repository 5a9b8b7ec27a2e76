// The deadlines of the connections of one loop, all on one timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>

namespace morgenfeld::platform::http::detail {

// Each deadline is a fixed span after a moment that only moves forward, so kept in one list per
// span, a new deadline nearly always goes at the end, and the timer has to move only for a
// deadline earlier than all others. Moving a connection from phase to phase then costs no
// system call, where a timer of its own costs one or two each time. Used on the thread that runs
// the context only.
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;

  // Told when one of its deadlines has passed; the entry is no longer set by then.
  class Owner {
   public:
    virtual void OnDeadline(Entry& e) = 0;

   protected:
    ~Owner() = default;
  };

  struct List;
  // One deadline of one owner; linked into a list while set.
  struct Entry {
    Owner* owner = nullptr;
    Clock::time_point at;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    List* list = nullptr;

    bool set() const { return list != nullptr; }
  };
  struct List {
    std::chrono::milliseconds span;
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  explicit Deadlines(boost::asio::io_context& ioc) : timer_(ioc) {}

  // Sets `e` to `span` after `from`, replacing its earlier deadline.
  void Set(Entry& e, std::chrono::milliseconds span, Clock::time_point from);
  // Takes `e` out; nothing happens when it is not set. The last one out stops the timer, so that
  // a pending wait does not keep the loop running after its last connection.
  void Clear(Entry& e);

 private:
  void Unlink(Entry& e);
  List& ListFor(std::chrono::milliseconds span);
  Clock::time_point Earliest() const;
  void Wait(Clock::time_point at);
  void OnWake();

  boost::asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::deque<List> lists_;  // a handful; a deque keeps the entries' list pointers valid
};

}  // namespace morgenfeld::platform::http::detail
