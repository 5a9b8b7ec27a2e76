#include "internal/platform/task/task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <atomic>
#include <exception>

#include "internal/platform/log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define MORGENFELD_ASAN 1
#endif

namespace morgenfeld::platform::task {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

thread_local Loop* currentLoop = nullptr;
thread_local Task* currentTask = nullptr;
std::atomic<uint64_t> nextKey{1};

// Room for the deepest request path (render, JSON, regular expressions) with a wide margin; only
// the pages a task touches become resident.
constexpr size_t kStackSize = 256 * 1024;
// Stacks kept per thread for the next tasks. Freeing a stack unmaps it, which costs every other
// thread of the process a TLB shootdown, and a busy loop would free and map stacks all the time:
// so a thread keeps what its busiest moment needed, up to this many (only the pages its tasks
// touched are resident).
constexpr size_t kSpareStacks = 1024;

// Stacks with a guard page below them, kept per thread for reuse: a new task then costs neither
// mmap nor mprotect.
class StackPool {
 public:
  ~StackPool() {
    for (auto& s : spare_) fresh_.deallocate(s);
    gone = true;
  }

  bctx::stack_context Allocate() {
    if (spare_.empty()) return fresh_.allocate();
    bctx::stack_context s = spare_.back();
    spare_.pop_back();
    return s;
  }

  void Deallocate(bctx::stack_context& s) {
    if (spare_.size() < kSpareStacks) {
      spare_.push_back(s);
    } else {
      fresh_.deallocate(s);
    }
  }

  // Set once the thread's pool is destroyed; a stack freed after that goes back to the system.
  static thread_local bool gone;

 private:
  bctx::protected_fixedsize_stack fresh_{kStackSize};
  std::vector<bctx::stack_context> spare_;
};

thread_local bool StackPool::gone = false;
thread_local StackPool stackPool;

// Allocates from the thread's pool and tells the task where its stack lies.
struct PooledStack {
  bctx::stack_context* where;
  bctx::stack_context allocate() {
    *where = stackPool.Allocate();
#if MORGENFELD_ASAN
    // The stack's shadow may still hold the poison of frames that never returned from this
    // memory (the last ones of an ended task, or of a stack unmapped and mapped again), which
    // AddressSanitizer would take for overflows of this task's frames.
    __asan_unpoison_memory_region(static_cast<char*>(where->sp) - where->size, where->size);
#endif
    return *where;
  }
  void deallocate(bctx::stack_context& s) noexcept {
    if (StackPool::gone) {
      bctx::protected_fixedsize_stack(kStackSize).deallocate(s);
      return;
    }
    stackPool.Deallocate(s);
  }
};

// AddressSanitizer must be told of every switch between stacks, or it takes the task's frames for
// overflows of the thread's own stack (when an exception is thrown inside a task, say).
struct StackSwitch {
#if MORGENFELD_ASAN
  void* fakeStack = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;

  // Before switching to the stack [bottom, bottom + size); `leaving` false when the current one
  // is never switched back to.
  void Start(const void* to, size_t toSize, bool leaving = false) {
    __sanitizer_start_switch_fiber(leaving ? nullptr : &fakeStack, to, toSize);
  }
  // Right after arriving; learns the stack that was left.
  void Finish() { __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size); }
#else
  void Start(const void*, size_t, bool = false) {}
  void Finish() {}
#endif
};

}  // namespace

// One task: a fiber and the loop it belongs to. Linked into its loop's list while it lives, so
// that a loop destroyed with suspended tasks can unwind them.
class Task {
 public:
  Task(Loop& loop, std::function<void()> fn)
      : loop_(loop), work_(loop.context().get_executor()), fn_(std::move(fn)) {
    fiber_ = bctx::fiber(std::allocator_arg, PooledStack{&stack_}, [this](bctx::fiber&& back) {
      inside_.Finish();
      back_ = std::move(back);
      Body();
      done_ = true;
      inside_.Start(LoopBottom(), LoopSize(), true);
      return std::move(back_);
    });
    next_ = loop_.tasks_;
    if (next_ != nullptr) next_->prev_ = this;
    loop_.tasks_ = this;
  }

  // Destroying a suspended fiber unwinds its stack.
  ~Task() {
    (prev_ != nullptr ? prev_->next_ : loop_.tasks_) = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    if (fiber_) {
      Task* outer = currentTask;
      currentTask = this;
      outside_.Start(StackBottom(), stack_.size);
      fiber_ = {};
      outside_.Finish();
      currentTask = outer;
    }
  }

  Loop& loop() { return loop_; }

  // Runs the task until it waits or ends; on its loop's thread, outside any task. A finished
  // task is freed.
  void Resume() {
    Task* outer = currentTask;
    currentTask = this;
    outside_.Start(StackBottom(), stack_.size);
    fiber_ = std::move(fiber_).resume();
    outside_.Finish();
    currentTask = outer;
    if (done_) delete this;
  }

  // Returns to the loop until the next Resume; from inside the task.
  void Suspend() {
    inside_.Start(LoopBottom(), LoopSize());
    back_ = std::move(back_).resume();
    inside_.Finish();
  }

 private:
  void Body() {
    try {
      fn_();
    } catch (const bctx::detail::forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      log::Error("task: uncaught exception", {{"err", e.what()}});
    } catch (...) {
      log::Error("task: uncaught exception", {{"err", "unknown exception"}});
    }
    // What the function captured goes while the task still runs, on its own stack.
    fn_ = nullptr;
  }

  const void* StackBottom() const { return static_cast<const char*>(stack_.sp) - stack_.size; }
#if MORGENFELD_ASAN
  const void* LoopBottom() const { return inside_.bottom; }
  size_t LoopSize() const { return inside_.size; }
#else
  const void* LoopBottom() const { return nullptr; }
  size_t LoopSize() const { return 0; }
#endif

  Loop& loop_;
  // A task that waits is work of its loop, even when nothing else is pending there.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::function<void()> fn_;
  bctx::stack_context stack_;
  StackSwitch outside_;  // the loop's side of the switches
  StackSwitch inside_;   // the task's side
  bctx::fiber fiber_;
  bctx::fiber back_;
  bool done_ = false;
  Task* prev_ = nullptr;
  Task* next_ = nullptr;
};

namespace {

// Starts a task at once; on the loop's thread, outside any task.
void Start(Loop& loop, std::function<void()> fn) { (new Task(loop, std::move(fn)))->Resume(); }

// Runs `fn` and keeps what it threw in `error`; a forced unwind goes on.
void Capture(const std::function<void()>& fn, std::exception_ptr& error) {
  try {
    fn();
  } catch (const bctx::detail::forced_unwind&) {
    throw;
  } catch (...) {
    if (!error) error = std::current_exception();
  }
}

}  // namespace

Loop::Loop() { work_.emplace(ioc_.get_executor()); }

Loop::~Loop() {
  EndTasks();
  locals_.clear();
}

void Loop::EndTasks() {
  while (tasks_ != nullptr) delete tasks_;
}

void Loop::Run() {
  Loop* outer = currentLoop;
  currentLoop = this;
  // The lines of one turn of the loop go out together, in as few writes as keep them whole.
  log::HoldLines(
      [](void* loop) { asio::post(static_cast<Loop*>(loop)->ioc_, [] { log::FlushHeld(); }); },
      this);
  ioc_.run();
  log::HoldLines(nullptr, nullptr);
  currentLoop = outer;
}

void Loop::Stop() { ioc_.stop(); }

void Loop::Release() {
  asio::post(ioc_, [this] { work_.reset(); });
}

void Loop::Post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }

Loop* Loop::Current() { return currentLoop; }

uint64_t Loop::NewKey() { return nextKey.fetch_add(1, std::memory_order_relaxed); }

void Spawn(Loop& loop, std::function<void()> fn) {
  if (currentLoop == &loop && currentTask == nullptr) return Start(loop, std::move(fn));
  asio::post(loop.context(), [&loop, fn = std::move(fn)]() mutable { Start(loop, std::move(fn)); });
}

bool InTask() { return currentTask != nullptr; }

Event::Event() : task_(currentTask), loop_(currentTask ? &currentTask->loop() : nullptr) {}

void Event::Wait() {
  if (task_ != nullptr) {
    // The resume that Notify posts cannot run before this task has returned to its loop, so it
    // always finds the task suspended right here.
    task_->Suspend();
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void Event::Notify() {
  if (task_ != nullptr) {
    asio::post(loop_->context(), [t = task_] { t->Resume(); });
    return;
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_one();
}

void All(std::vector<std::function<void()>> fns) {
  if (currentTask == nullptr || fns.size() < 2) {
    for (auto& fn : fns) fn();
    return;
  }
  struct Join {
    size_t left;
    Event done;
    std::exception_ptr error;
  } join{fns.size(), {}, {}};
  Loop& loop = currentTask->loop();
  for (auto& fn : fns) {
    asio::post(loop.context(), [&loop, &join, fn = std::move(fn)]() mutable {
      Start(loop, [&join, fn = std::move(fn)] {
        Capture(fn, join.error);
        if (--join.left == 0) join.done.Notify();
      });
    });
  }
  join.done.Wait();
  if (join.error) std::rethrow_exception(join.error);
}

void RunOn(Loop& loop, const std::function<void()>& fn) {
  if (currentTask != nullptr && &currentTask->loop() == &loop) return fn();
  Event done;
  std::exception_ptr error;
  Spawn(loop, [&] {
    Capture(fn, error);
    done.Notify();
  });
  done.Wait();
  if (error) std::rethrow_exception(error);
}

void Sleep(std::chrono::nanoseconds d) {
  if (currentTask == nullptr) {
    std::this_thread::sleep_for(d);
    return;
  }
  asio::steady_timer timer(currentTask->loop().context(), d);
  Event done;
  timer.async_wait([&done](const boost::system::error_code&) { done.Notify(); });
  done.Wait();
}

Thread::Thread()
    : loop_(std::make_unique<Loop>()), thread_([loop = loop_.get()] { loop->Run(); }) {}

Thread::~Thread() {
  // The tasks still waiting are unwound on their own thread, where their loop is the current one;
  // the loop stops before any handler that refers to them can run.
  loop_->Post([loop = loop_.get()] {
    loop->EndTasks();
    loop->Stop();
  });
  thread_.join();
}

}  // namespace morgenfeld::platform::task
