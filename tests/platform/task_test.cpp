/*
 * Exercises the task loop: tasks that wait without holding a thread, events, All, values kept per
 * loop, and the ways a loop ends. Most tests start a Thread, which runs a loop of its own, and
 * enter it with RunOn, which returns once the function is done and passes on its exception. Locals
 * written inside can therefore be read afterwards without a lock. Spawn only starts a task, so the
 * tests that use it need another signal to know how far it got.
 */
#include "internal/platform/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morgenfeld::platform::task {
namespace {

using namespace std::chrono_literals;

// Takes the number after "Threads:" in Linux's process status; stoi skips the blanks before it.
// Gives -1 if there is no such line.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Task, ManyWaitingTasksShareOneThread) {
  Thread worker;
  // Counted once the worker runs, so that its thread is included and any further one would show.
  const int before = ThreadCount();
  std::atomic<int> finished{0};
  std::atomic<bool> otherThread{false};
  const auto start = std::chrono::steady_clock::now();
  RunOn(worker.loop(), [&] {
    std::vector<std::function<void()>> fns;
    for (int i = 0; i < 1000; ++i) {
      fns.push_back([&] {
        const auto id = std::this_thread::get_id();
        Sleep(100ms);
        if (std::this_thread::get_id() != id) otherThread = true;
        ++finished;
      });
    }
    All(std::move(fns));
  });
  EXPECT_EQ(finished, 1000);
  EXPECT_FALSE(otherThread);
  EXPECT_EQ(ThreadCount(), before);
  // One after another they would take 100 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Task, EventNotifiedFromAnotherThreadResumesOnTheTasksLoop) {
  Thread worker;
  std::thread::id loopThread;
  std::thread::id resumedOn;
  RunOn(worker.loop(), [&] {
    loopThread = std::this_thread::get_id();
    Event ready;
    std::thread notifier([&ready] {
      std::this_thread::sleep_for(20ms);
      ready.Notify();
    });
    ready.Wait();
    resumedOn = std::this_thread::get_id();
    // Joined before the task returns, because the notifier uses `ready`, which lives in this task.
    notifier.join();
  });
  EXPECT_EQ(resumedOn, loopThread);
}

TEST(Task, EventNotifiedBeforeItIsWaitedFor) {
  Thread worker;
  bool woke = false;
  RunOn(worker.loop(), [&] {
    Event e;
    e.Notify();
    // The notification is remembered: a Wait that comes after it returns at once instead of
    // waiting for another.
    e.Wait();
    woke = true;
  });
  EXPECT_TRUE(woke);

  Event outside;  // a plain thread's event blocks and wakes the same way
  outside.Notify();
  outside.Wait();
}

TEST(Task, AllRunsConcurrentlyAndRethrowsTheFirstError) {
  Thread worker;
  std::vector<int> order;
  EXPECT_THROW(RunOn(worker.loop(),
                     [&] {
                       All({[&] {
                              Sleep(30ms);
                              order.push_back(1);
                              throw std::runtime_error("late");
                            },
                            [&] {
                              order.push_back(2);
                              throw std::runtime_error("early");
                            },
                            [&] {
                              Sleep(10ms);
                              order.push_back(3);
                            }});
                     }),
               std::runtime_error);
  // The second function never sleeps, the third wakes after 10 ms and the first after 30 ms. All
  // three entries are there although the second threw at once: All lets every function end before
  // it rethrows. The vector needs no lock, as they share the loop's thread.
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));

  // Outside a task the same functions run one after another.
  std::vector<int> serial;
  All({[&] { serial.push_back(1); }, [&] { serial.push_back(2); }});
  EXPECT_EQ(serial, (std::vector<int>{1, 2}));
}

TEST(Task, LoopLocalValuesBelongToOneLoop) {
  Thread a;
  Thread b;
  const uint64_t key = Loop::NewKey();
  auto value = [key] {
    int made = 0;
    // `made` tells whether this call had to create the value: 1 on the loop's first use of the
    // key, 0 when the stored one is found.
    int* v = &Loop::Current()->Local<int>(key, [&made] {
      ++made;
      return std::make_unique<int>(0);
    });
    return std::pair<int*, int>(v, made);
  };
  std::pair<int*, int> first;
  std::pair<int*, int> again;
  std::pair<int*, int> other;
  RunOn(a.loop(), [&] { first = value(); });
  RunOn(a.loop(), [&] { again = value(); });
  RunOn(b.loop(), [&] { other = value(); });
  EXPECT_EQ(first.second, 1);
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(again.second, 0);
  EXPECT_NE(other.first, first.first);
}

// Unwound on the loop's own thread, where the loop is still the current one.
TEST(Task, DestroyedLoopUnwindsSuspendedTasks) {
  // Lives in the suspended task, so its destructor runs only if that task is unwound, and it notes
  // whether a loop was current then. The flags stand outside the block because this write happens
  // while the worker is being destroyed.
  struct Guard {
    std::atomic<bool>& flag;
    ~Guard() { flag = Loop::Current() != nullptr; }
  };
  std::atomic<bool> unwound{false};
  std::atomic<bool> started{false};
  {
    Thread worker;
    Spawn(worker.loop(), [&] {
      Guard guard{unwound};
      started = true;
      Event never;
      never.Wait();
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(unwound);
}

TEST(Task, ReleasedLoopRunsUntilItsWaitingTasksEnd) {
  // A bare Loop has no thread: the spawned task first runs inside Run, on the test's own thread.
  Loop loop;
  bool finished = false;
  std::atomic<Event*> waiting{nullptr};
  Spawn(loop, [&] {
    Event later;
    waiting = &later;
    later.Wait();
    finished = true;
  });
  std::thread notifier([&waiting] {
    while (waiting == nullptr) std::this_thread::sleep_for(1ms);
    // Gives the loop time to be idle with its one task still waiting. Release came before Run, so
    // a Run that returned as soon as there was nothing to do would leave `finished` false.
    std::this_thread::sleep_for(50ms);
    waiting.load()->Notify();
  });
  loop.Release();
  loop.Run();
  notifier.join();
  EXPECT_TRUE(finished);
}

TEST(Task, EscapingExceptionEndsOnlyItsTask) {
  Thread worker;
  // Nobody waits for a spawned task, so nobody receives its exception; the RunOn that follows
  // shows that the loop still serves others.
  Spawn(worker.loop(), [] { throw std::runtime_error("boom"); });
  bool ran = false;
  RunOn(worker.loop(), [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace morgenfeld::platform::task
