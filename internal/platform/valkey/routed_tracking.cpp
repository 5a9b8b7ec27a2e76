#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/tracking.h"

namespace morgenfeld::platform::valkey {

namespace {

constexpr std::chrono::seconds kRecheck{1};

}  // namespace

struct RoutedTracking::state {
  std::shared_ptr<const Client> client;
  Options options;
  std::string prefix;
  std::function<void(TrackingEvent)> onEvent;

  std::mutex mu;
  // The trackings of the current targets; an event of an earlier set carries an older generation
  // and is dropped.
  uint64_t generation = 0;  // guarded by mu
  std::vector<bool> up;     // guarded by mu
  // Touched by the constructor and then the recheck task only.
  std::vector<std::vector<std::string>> tracked;
  std::vector<std::unique_ptr<Tracking>> trackings;
  // Last, so that the recheck stops before the trackings go.
  std::unique_ptr<task::Thread> thread;

  // The address lists to track on, one connection each.
  std::vector<std::vector<std::string>> targets() const {
    if (!client->IsCluster()) return {options.addresses};
    std::vector<std::vector<std::string>> out;
    for (std::string& primary : client->Primaries()) out.push_back({std::move(primary)});
    return out;
  }

  // Replaces the trackings with one per target.
  void track(std::vector<std::vector<std::string>> next) {
    uint64_t current;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = ++generation;
      up.assign(next.size(), false);
      onEvent(TrackingEvent::Down);
    }
    // Their threads are joined here, before the new ones start.
    trackings.clear();
    tracked = std::move(next);
    for (size_t i = 0; i < tracked.size(); ++i) {
      Options own = options;
      own.addresses = tracked[i];
      trackings.push_back(std::make_unique<Tracking>(
          std::move(own), prefix, [this, current, i](TrackingEvent e) { on(current, i, e); }));
    }
  }

  void on(uint64_t from, size_t target, TrackingEvent event) {
    std::lock_guard<std::mutex> lock(mu);
    if (from != generation) return;
    if (event == TrackingEvent::Up) {
      up[target] = true;
      if (std::all_of(up.begin(), up.end(), [](bool u) { return u; })) onEvent(event);
      return;
    }
    if (event == TrackingEvent::Down) up[target] = false;
    onEvent(event);
  }
};

RoutedTracking::RoutedTracking(std::shared_ptr<const Client> client, Options options,
                               std::string prefix, std::function<void(TrackingEvent)> onEvent)
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.client = std::move(client);
  s.options = std::move(options);
  s.prefix = std::move(prefix);
  s.onEvent = std::move(onEvent);
  s.thread = std::make_unique<task::Thread>();
  s.track(s.targets());
  // The task may use the state without holding it: the thread goes first, unwinding it.
  task::Spawn(s.thread->loop(), [&s] {
    for (;;) {
      task::Sleep(kRecheck);
      std::vector<std::vector<std::string>> now = s.targets();
      if (now != s.tracked) s.track(std::move(now));
    }
  });
}

RoutedTracking::~RoutedTracking() {
  state_->thread.reset();
  state_->trackings.clear();
}

}  // namespace morgenfeld::platform::valkey
