// The parts the image service shares its resizes with: one flight per form that every request for
// it waits for (in tasks on several loops, and on plain threads), the pixel budget, and the forms
// kept in memory.
#include "internal/components/images/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/components/images/budget.h"
#include "internal/components/images/recent.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::images {
namespace {

using namespace std::chrono_literals;
namespace task = platform::task;

// Waits until `done` holds, for 10 s at most.
template <class Done>
bool Eventually(Done done) {
  const auto until = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ImageFlight, EveryoneWhoJoinedGetsTheLeadersOutcomeAcrossLoopsAndThreads) {
  Flights<std::string> flights;
  auto [flight, leader] = flights.Join("a");
  ASSERT_TRUE(leader);

  constexpr int kPerLoop = 20;
  std::atomic<int> joined{0}, leaders{0}, got{0};
  std::vector<std::optional<std::string>> outcomes(2 * kPerLoop + 1);
  {
    task::Thread loops[2];
    for (int l = 0; l < 2; ++l) {
      for (int i = 0; i < kPerLoop; ++i) {
        task::Spawn(loops[l].loop(), [&, slot = l * kPerLoop + i] {
          auto [f, lead] = flights.Join("a");
          leaders += lead ? 1 : 0;
          ++joined;
          outcomes[slot] = f->Wait(Clock::now() + 30s);
          ++got;
        });
      }
    }
    std::thread plain([&] {
      auto [f, lead] = flights.Join("a");
      leaders += lead ? 1 : 0;
      ++joined;
      outcomes.back() = f->Wait(Clock::now() + 30s);
      ++got;
    });
    // Every task of a loop got as far as waiting: none of them holds its loop's thread.
    ASSERT_TRUE(Eventually([&] { return joined.load() == 2 * kPerLoop + 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(flights.Size(), 1u);

    flights.Finish("a", flight, "made once");
    plain.join();
    ASSERT_TRUE(Eventually([&] { return got.load() == 2 * kPerLoop + 1; }));
  }
  EXPECT_EQ(leaders.load(), 0);
  for (const auto& o : outcomes) EXPECT_EQ(o, "made once");

  // Finished: the next request starts a flight of its own, and one that joins late still gets
  // the outcome at once.
  EXPECT_EQ(flights.Size(), 0u);
  EXPECT_TRUE(flights.Join("a").leader);
  EXPECT_EQ(flight->Wait(Clock::now()), "made once");
  EXPECT_TRUE(flights.Join("b").leader);
  EXPECT_FALSE(flights.Join("b").leader);
}

TEST(ImageFlight, AWaiterGivesUpAtItsDeadlineWhileItsLoopGoesOn) {
  Flights<int> flights;
  auto [flight, leader] = flights.Join("slow");
  ASSERT_TRUE(leader);
  std::optional<int> inTask = 7, onThread = 7;
  Clock::duration waited{};
  std::atomic<int> ticks{0};
  int ticksMeanwhile = 0;
  {
    task::Thread loop;
    task::Event done;
    task::Spawn(loop.loop(), [&] {
      const Clock::time_point start = Clock::now();
      inTask = flights.Join("slow").flight->Wait(start + 1s);
      waited = Clock::now() - start;
      ticksMeanwhile = ticks.load();
      done.Notify();
    });
    // Another task on the same loop runs while the first one waits.
    task::Spawn(loop.loop(), [&] {
      for (int i = 0; i < 5; ++i) {
        task::Sleep(10ms);
        ++ticks;
      }
    });
    onThread = flight->Wait(Clock::now() + 100ms);
    done.Wait();
  }
  EXPECT_EQ(inTask, std::nullopt);
  EXPECT_EQ(onThread, std::nullopt);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(ticksMeanwhile, 5);

  // The flight is still under way for whoever comes next, and its outcome reaches them.
  EXPECT_FALSE(flights.Join("slow").leader);
  flights.Finish("slow", flight, 42);
  EXPECT_EQ(flight->Wait(Clock::now() + 1s), 42);
}

TEST(ImageFlight, AFinishedFlightDoesNotEndTheNextOne) {
  Flights<int> flights;
  auto first = flights.Join("k").flight;
  flights.Finish("k", first, 1);
  auto [second, leader] = flights.Join("k");
  ASSERT_TRUE(leader);
  // A late second finish of the old flight (a leader that ends twice) leaves the new one alone.
  flights.Finish("k", first, 2);
  EXPECT_FALSE(flights.Join("k").leader);
  EXPECT_EQ(second->Wait(Clock::now()), std::nullopt);
}

TEST(PixelBudget, TakesWhatFitsAndGetsItBack) {
  auto budget = std::make_shared<PixelBudget>(100'000'000);
  {
    PixelTicket big = budget->Take(60'000'000);
    ASSERT_TRUE(big);
    EXPECT_FALSE(budget->Take(50'000'000));
    PixelTicket rest = budget->Take(40'000'000);
    EXPECT_TRUE(rest);
    EXPECT_FALSE(budget->Take(1));
    EXPECT_EQ(budget->InUse(), 100'000'000);

    // The real size, once known, gives back the difference, and never takes more.
    big.ShrinkTo(10'000'000);
    EXPECT_EQ(budget->InUse(), 50'000'000);
    big.ShrinkTo(90'000'000);
    EXPECT_EQ(budget->InUse(), 50'000'000);

    PixelTicket moved = std::move(rest);
    EXPECT_FALSE(rest);
    moved.Release();
    EXPECT_EQ(budget->InUse(), 10'000'000);
  }
  EXPECT_EQ(budget->InUse(), 0);
}

TEST(PixelBudget, ChargesAtLeastTheLeastAndTakesAnythingWhenIdle) {
  auto budget = std::make_shared<PixelBudget>(5'000'000);
  std::vector<PixelTicket> tiny;
  // A one-pixel image costs as much as the least charge: five fit, not more.
  for (int i = 0; i < 5; ++i) tiny.push_back(budget->Take(1));
  for (const auto& t : tiny) EXPECT_TRUE(t);
  EXPECT_FALSE(budget->Take(1));
  tiny.clear();

  // An image larger than the whole budget is made, alone.
  PixelTicket huge = budget->Take(50'000'000);
  EXPECT_TRUE(huge);
  EXPECT_FALSE(budget->Take(1));
  huge.ShrinkTo(0);
  EXPECT_EQ(budget->InUse(), PixelBudget::kLeastCharge);
}

TEST(PixelBudget, HoldsUnderManyThreads) {
  auto budget = std::make_shared<PixelBudget>(10'000'000);
  std::atomic<int64_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        PixelTicket ticket = budget->Take(3'000'000);
        if (!ticket) continue;
        const int64_t inUse = budget->InUse();
        int64_t seen = most.load();
        while (inUse > seen && !most.compare_exchange_weak(seen, inUse)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 9'000'000);
  EXPECT_EQ(budget->InUse(), 0);
}

std::shared_ptr<const std::string> Bytes(size_t n, char c = 'x') {
  return std::make_shared<const std::string>(n, c);
}

TEST(RecentForms, KeepsTheMostRecentlyUsedWithinItsBytes) {
  RecentForms recent(1000);
  recent.Put("a", Bytes(200, 'a'));
  recent.Put("b", Bytes(200, 'b'));
  recent.Put("c", Bytes(200, 'c'));
  ASSERT_NE(recent.Get("a"), nullptr);  // now the most recent: "b" is the oldest
  recent.Put("d", Bytes(250, 'd'));
  recent.Put("e", Bytes(250, 'e'));
  EXPECT_EQ(recent.Get("b"), nullptr);
  EXPECT_EQ(*recent.Get("a"), std::string(200, 'a'));
  EXPECT_NE(recent.Get("c"), nullptr);
  EXPECT_LE(recent.Bytes(), 1000u);

  // Replacing an entry counts its new bytes only.
  recent.Put("a", Bytes(10, 'A'));
  EXPECT_EQ(*recent.Get("a"), std::string(10, 'A'));
  EXPECT_EQ(recent.Bytes(), 10u + 200 + 250 + 250);

  // A form larger than a quarter of the bound is not kept, and pushes nothing out.
  recent.Put("huge", Bytes(251));
  EXPECT_EQ(recent.Get("huge"), nullptr);
  EXPECT_NE(recent.Get("c"), nullptr);

  RecentForms none(0);
  none.Put("a", Bytes(1));
  EXPECT_EQ(none.Get("a"), nullptr);
}

TEST(KeySet, StaysBounded) {
  KeySet keys(3);
  EXPECT_TRUE(keys.Add("a"));
  EXPECT_FALSE(keys.Add("a"));
  EXPECT_TRUE(keys.Add("b"));
  EXPECT_TRUE(keys.Add("c"));
  EXPECT_TRUE(keys.Has("a"));
  // Full: it starts again with the new key.
  EXPECT_TRUE(keys.Add("d"));
  EXPECT_TRUE(keys.Has("d"));
  EXPECT_FALSE(keys.Has("a"));
  EXPECT_FALSE(keys.Add("d"));
}

}  // namespace
}  // namespace morgenfeld::images
