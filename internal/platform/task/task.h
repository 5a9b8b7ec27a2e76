// Tasks: cheap threads of execution that wait without holding an OS thread. A task is a stackful
// fiber that runs on one event loop (one io_context, run by one thread) and never moves to
// another. Code inside a task keeps its synchronous shape: where it would block, it waits on an
// Event, which suspends the task and lets its loop run other tasks and handlers until the event
// is notified. The same code called outside any task (the start-up thread, a test's main thread)
// blocks its thread instead, so every caller sees one contract.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace morgenfeld::platform::task {

class Task;

// One event loop: an io_context run by one thread at a time, with values that belong to the loop
// (one Valkey connection per loop, say). Handlers and tasks of one loop never run concurrently,
// so what they share needs no lock.
class Loop {
 public:
  Loop();
  // Ends the tasks that are still suspended (their stacks are unwound), then the loop's values,
  // then the context. The loop must not be running, and no other thread may still notify an
  // Event of one of its tasks.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Runs handlers and tasks on the calling thread until Stop, or until Release was called and no
  // work is left. Meanwhile Current() on this thread is this loop.
  void Run();
  // Makes Run return as soon as the handler now running is done. Thread-safe.
  void Stop();
  // Lets Run return once no handler, task or I/O is pending; a task that waits on an Event counts
  // as pending. Thread-safe.
  void Release();
  // Runs `fn` on the loop's thread, after what is queued now. Thread-safe.
  void Post(std::function<void()> fn);

  // The loop whose Run the calling thread is in; nullptr on any other thread.
  static Loop* Current();

  // A key for Local, unique for the life of the process.
  static uint64_t NewKey();
  // The loop's value for `key`, made by `make()` (returning std::unique_ptr<T>) on first use and
  // kept until the loop is destroyed. On the loop's thread only.
  template <class T, class Make>
  T& Local(uint64_t key, Make&& make) {
    auto it = locals_.find(key);
    if (it == locals_.end()) {
      auto holder = std::make_unique<Holder<T>>(make());
      it = locals_.emplace(key, std::move(holder)).first;
    }
    return *static_cast<Holder<T>*>(it->second.get())->value;
  }

 private:
  friend class Task;
  friend class Thread;
  // Unwinds the tasks that are still suspended.
  void EndTasks();

  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(std::unique_ptr<T> v) : value(std::move(v)) {}
    std::unique_ptr<T> value;
  };

  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unordered_map<uint64_t, std::unique_ptr<HolderBase>> locals_;
  Task* tasks_ = nullptr;  // started and not yet finished, linked through the tasks
};

// Starts `fn` as a task on `loop`. From a handler on the loop's own thread (outside any task) the
// task runs at once, up to its first wait; otherwise it is posted. An exception escaping `fn` is
// logged and ends only that task. Thread-safe.
void Spawn(Loop& loop, std::function<void()> fn);

// Whether the caller runs inside a task.
bool InTask();

// A one-shot wake-up: the task that made it (or, outside a task, the thread that made it) waits
// until another party notifies it. Each Event is waited for once and notified once.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Suspends the task (or blocks the thread) until Notify. Call once, from the maker.
  void Wait();
  // Wakes the waiter; the task resumes on its own loop. Call once; from any thread, also before
  // Wait.
  void Notify();

 private:
  Task* task_;
  Loop* loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Runs each function as a task of its own on the caller's loop and returns when all of them have
// finished; the first exception one of them threw is then rethrown. Outside a task they run one
// after another on the calling thread.
void All(std::vector<std::function<void()>> fns);

// Runs `fn` as a task on `loop` and waits for it to finish (suspending the calling task, or
// blocking the calling thread); rethrows what `fn` threw. A task already on `loop` runs `fn`
// itself. Must not be called from a handler of `loop` outside a task.
void RunOn(Loop& loop, const std::function<void()>& fn);

// Waits for `d`: suspends the calling task, or sleeps outside a task.
void Sleep(std::chrono::nanoseconds d);

// A loop on a thread of its own, for work that belongs to no request (a refresh task, calls made
// from outside any task). The thread starts with the object and is joined by its destructor,
// which stops the loop first.
class Thread {
 public:
  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  Loop& loop() { return *loop_; }

 private:
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace morgenfeld::platform::task
