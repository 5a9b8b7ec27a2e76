// A pool of a few threads for CPU work that must not hold an I/O loop, such as rendering a page:
// jobs wait in a bounded queue and run one after the other on each thread, and whoever hands one
// over waits for it with a deadline, suspending its task (or blocking its thread outside a task)
// meanwhile, so that its loop goes on serving every other connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::task {

// The queue was full: the job was not taken. Returned bare.
inline const errors::Error ErrPoolFull = errors::New("pool: queue full");
// The job did not finish before its deadline; one that had not started by then never starts.
// Returned bare.
inline const errors::Error ErrDeadline = errors::New("pool: deadline exceeded");
// The pool went away before the job started. Returned bare.
inline const errors::Error ErrPoolClosed = errors::New("pool: closed");

class Pool {
 public:
  struct Options {
    // Threads that run jobs; at least one.
    unsigned threads = 2;
    // Jobs that may wait for a thread; one more is refused with ErrPoolFull.
    std::size_t queue = 32;
  };

  // Starts the threads.
  explicit Pool(Options options);
  // Lets the running jobs finish and joins the threads; jobs still waiting for a thread never
  // start, and their callers get ErrPoolClosed. No Run may start once this begins.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `job` on one of the pool's threads and waits until it has finished or `deadline` has
  // passed. Returns no error once the job has run; ErrPoolFull at once when the queue is full;
  // ErrDeadline when the deadline comes first; ErrPoolClosed when the pool goes first; the
  // text of an exception the job threw, wrapped. After ErrDeadline the job may still be running:
  // it must own everything it uses (by value or shared pointer), never the caller's stack.
  // Thread-safe; from a task (which is suspended, its loop runs on) or from any thread outside a
  // task (which blocks), never from a job of this pool.
  errors::Error Run(std::function<void()> job, std::chrono::nanoseconds deadline);

  // The jobs waiting for a thread now. Thread-safe.
  std::size_t Waiting() const;

  // Run for a job that gives a value: the value, or Run's error.
  template <class F>
  errors::Result<std::invoke_result_t<F&>> Call(F fn, std::chrono::nanoseconds deadline) {
    using T = std::invoke_result_t<F&>;
    auto out = std::make_shared<T>();
    errors::Error err = Run([out, fn = std::move(fn)]() mutable { *out = fn(); }, deadline);
    if (err) return err;
    return std::move(*out);
  }

 private:
  struct Ticket;
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace morgenfeld::platform::task
