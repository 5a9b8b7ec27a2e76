// The pool for work off the I/O loops: jobs run on its threads while the caller's loop goes on,
// a full queue and a passed deadline answer at once, a job that never got a thread never runs,
// and the pool's end lets running jobs finish.
#include "internal/platform/task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/platform/task/task.h"

namespace morgenfeld::platform::task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what any job here takes: a test that waits this long has failed anyway.
constexpr auto kLong = 20s;

// A job that holds a pool thread until Open; shared, so that a job the caller gave up on may
// still use it.
class Gate {
 public:
  std::function<void()> Job() {
    return [self = state_] {
      self->entered.set_value();
      self->opened.wait();
    };
  }
  // Waits until the job holds its thread.
  void WaitEntered() const {
    ASSERT_EQ(state_->entered_.wait_for(kLong), std::future_status::ready);
  }
  void Open() { state_->open.set_value(); }

 private:
  struct State {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> entered_ = entered.get_future().share();
    std::shared_future<void> opened = open.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Pool, RunsJobsOffTheCallersLoopWhileItServesOtherTasks) {
  Pool pool({2, 8});
  Thread loop;
  std::thread::id loopThread;
  std::thread::id jobThread;
  std::atomic<bool> released{false};
  std::atomic<int> result{0};
  RunOn(loop.loop(), [&] {
    loopThread = std::this_thread::get_id();
    std::vector<std::function<void()>> fns;
    // The job waits for a flag that only another task of the same loop sets: were the loop held
    // while the first task waits, the job would run into its deadline.
    fns.push_back([&] {
      auto got = pool.Call(
          [&] {
            jobThread = std::this_thread::get_id();
            while (!released) std::this_thread::sleep_for(1ms);
            return 42;
          },
          kLong);
      EXPECT_FALSE(got.error());
      result = got.value();
    });
    fns.push_back([&] {
      Sleep(20ms);
      released = true;
    });
    All(std::move(fns));
  });
  EXPECT_EQ(result, 42);
  EXPECT_NE(jobThread, loopThread);
}

TEST(Pool, WorksOutsideATaskToo) {
  Pool pool({1, 1});
  auto got = pool.Call([] { return std::string("done"); }, kLong);
  EXPECT_FALSE(got.error());
  EXPECT_EQ(got.value(), "done");
}

// Waits until `pool` has `n` jobs waiting for a thread.
void WaitForWaiting(const Pool& pool, std::size_t n) {
  const auto until = Clock::now() + kLong;
  while (pool.Waiting() != n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Waiting(), n);
}

TEST(Pool, AFullQueueIsRefusedAtOnce) {
  Pool pool({1, 1});
  Gate gate;
  std::thread holder([&] { EXPECT_FALSE(pool.Run(gate.Job(), kLong)); });
  gate.WaitEntered();
  std::thread queued([&] { EXPECT_FALSE(pool.Run([] {}, kLong)); });
  WaitForWaiting(pool, 1);
  const auto start = Clock::now();
  errors::Error third = pool.Run([] {}, kLong);
  EXPECT_TRUE(errors::Is(third, ErrPoolFull)) << third.Message();
  EXPECT_LT(Clock::now() - start, 5s);
  gate.Open();
  holder.join();
  queued.join();
}

// In a task and outside one: the caller gets ErrDeadline once the deadline has passed, while the
// job may go on, and the pool's thread serves the next job once it is done.
TEST(Pool, ADeadlineEndsTheWait) {
  for (bool inTask : {false, true}) {
    SCOPED_TRACE(inTask ? "in a task" : "on a thread");
    Pool pool({1, 4});
    Gate gate;
    errors::Error err;
    Clock::duration waited{};
    auto wait = [&] {
      const auto start = Clock::now();
      err = pool.Run(gate.Job(), 100ms);
      waited = Clock::now() - start;
    };
    if (inTask) {
      Thread loop;
      RunOn(loop.loop(), wait);
    } else {
      wait();
    }
    EXPECT_TRUE(errors::Is(err, ErrDeadline)) << err.Message();
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);
    gate.Open();
    EXPECT_FALSE(pool.Run([] {}, kLong));
  }
}

TEST(Pool, AJobThatGotNoThreadBeforeItsDeadlineNeverRuns) {
  Pool pool({1, 4});
  Gate gate;
  std::thread holder([&] { EXPECT_FALSE(pool.Run(gate.Job(), kLong)); });
  gate.WaitEntered();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  errors::Error err = pool.Run([ran] { *ran = true; }, 50ms);
  EXPECT_TRUE(errors::Is(err, ErrDeadline)) << err.Message();
  EXPECT_EQ(pool.Waiting(), 0u) << "it holds no place in the queue";
  gate.Open();
  holder.join();
  // Jobs run in the order they came: had the first stayed queued, it would have run by now.
  EXPECT_FALSE(pool.Run([] {}, kLong));
  EXPECT_FALSE(*ran);
}

TEST(Pool, AnExceptionOfAJobIsItsError) {
  Pool pool({1, 1});
  errors::Error err = pool.Run([] { throw std::runtime_error("broken table"); }, kLong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pool: job failed: broken table");
  EXPECT_FALSE(pool.Run([] {}, kLong)) << "the thread survives";
}

TEST(Pool, ItsEndFinishesRunningJobsAndClosesQueuedOnes) {
  auto owner = std::make_unique<Pool>(Pool::Options{1, 4});
  Pool* pool = owner.get();
  Gate gate;
  errors::Error running, queued;
  std::thread first([&] { running = pool->Run(gate.Job(), kLong); });
  gate.WaitEntered();
  std::atomic<bool> ran{false};
  std::thread second([&] { queued = pool->Run([&] { ran = true; }, kLong); });
  WaitForWaiting(*pool, 1);
  // The end waits for the running job; the queued one is closed first, which lets its caller go.
  std::thread closer([&] { owner.reset(); });
  second.join();
  gate.Open();
  closer.join();
  first.join();
  EXPECT_FALSE(running) << running.Message();
  EXPECT_TRUE(errors::Is(queued, ErrPoolClosed)) << queued.Message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morgenfeld::platform::task
