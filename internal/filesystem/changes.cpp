#include "internal/filesystem/changes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/filesystem/derived.h"
#include "internal/platform/task/task.h"
#include "internal/platform/valkey/tracking.h"

namespace morgenfeld::filesystem {

namespace {

namespace task = platform::task;
namespace valkey = platform::valkey;

// Versions come from one counter of the process, so that none is ever handed out twice, also
// across reconnections and across the Changes of one process.
uint64_t freshVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// A version that is 0 while unknown.
class versionCell {
 public:
  uint64_t Load() const { return value_.load(std::memory_order_acquire); }
  // A new known version.
  void Renew() { value_.store(freshVersion(), std::memory_order_release); }
  void Forget() { value_.store(0, std::memory_order_release); }
  // Moves a known version on; an unknown one stays unknown, so that a change reported while the
  // tracking is down cannot make the version look known.
  void Advance() {
    uint64_t current = Load();
    while (current != 0 && !value_.compare_exchange_weak(current, freshVersion())) {
    }
  }

 private:
  std::atomic<uint64_t> value_{0};
};

// Changes over Valkey. The changed key lives on one server; on a cluster, on one primary, and a
// slot may move to another, so every primary's writes to it are tracked, each on a connection of
// its own. The version is known only while every one of them is on. What to track is looked at
// again every second; when it differs (a replica promoted, a single address that turned out to
// be a cluster's node) the connections are made anew.
class valkeyChanges final : public Changes {
 public:
  valkeyChanges(std::shared_ptr<const valkey::Client> client, valkey::Options options)
      : client_(std::move(client)),
        options_(std::move(options)),
        thread_(std::make_unique<task::Thread>()) {
    track(targets());
    // The task may use this object without holding it: the thread goes first, unwinding it.
    task::Spawn(thread_->loop(), [this] {
      for (;;) {
        task::Sleep(kRecheck);
        std::vector<std::vector<std::string>> now = targets();
        if (now != tracked_) track(std::move(now));
      }
    });
  }

  uint64_t Version() const override { return version_.Load(); }
  void Changed() const override {
    version_.Advance();
    // The other instances hear of it through their tracking of the key; a failed increment goes
    // with a Valkey that they cannot hear either, so their versions are 0 meanwhile.
    client_->Do({"INCR", changedKey});
  }

 private:
  static constexpr std::chrono::seconds kRecheck{1};

  // The address lists to track on, one connection each: every primary of a cluster, or the
  // addresses of a single server, dialled in turn.
  std::vector<std::vector<std::string>> targets() const {
    if (!client_->IsCluster()) return {options_.addresses};
    std::vector<std::vector<std::string>> out;
    for (std::string& primary : client_->Primaries()) out.push_back({std::move(primary)});
    return out;
  }

  // Replaces the trackings with one per target.
  void track(std::vector<std::vector<std::string>> targets) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(mu_);
      generation = ++generation_;
      up_.assign(targets.size(), false);
      version_.Forget();
    }
    // Their threads are joined here, before the new ones start.
    trackings_.clear();
    tracked_ = std::move(targets);
    for (size_t i = 0; i < tracked_.size(); ++i) {
      valkey::Options options = options_;
      options.addresses = tracked_[i];
      trackings_.push_back(std::make_unique<valkey::Tracking>(
          std::move(options), std::string(changedKey),
          [this, generation, i](valkey::TrackingEvent event) { on(generation, i, event); }));
    }
  }

  void on(uint64_t generation, size_t target, valkey::TrackingEvent event) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_) return;
    switch (event) {
      case valkey::TrackingEvent::Up:
        up_[target] = true;
        if (std::all_of(up_.begin(), up_.end(), [](bool up) { return up; })) version_.Renew();
        break;
      case valkey::TrackingEvent::Invalidated:
        version_.Advance();
        break;
      case valkey::TrackingEvent::Down:
        up_[target] = false;
        version_.Forget();
        break;
    }
  }

  mutable versionCell version_;
  std::shared_ptr<const valkey::Client> client_;
  const valkey::Options options_;
  mutable std::mutex mu_;
  // The trackings of the current targets; an event of an earlier set carries an older
  // generation and is ignored.
  mutable uint64_t generation_ = 0;  // guarded by mu_
  mutable std::vector<bool> up_;     // guarded by mu_
  // Touched by the constructor and then the recheck task only.
  std::vector<std::vector<std::string>> tracked_;
  std::vector<std::unique_ptr<valkey::Tracking>> trackings_;
  // Last, so that the recheck stops before the trackings go.
  std::unique_ptr<task::Thread> thread_;
};

class localChanges final : public Changes {
 public:
  localChanges(std::shared_ptr<const FS> store, std::chrono::nanoseconds period)
      : store_(std::move(store)), thread_(std::make_unique<task::Thread>()) {
    // The first listing is made before the site serves, so that nothing is kept or remembered
    // at a version that the first listing would then take away.
    pass();
    // The task may use this object without holding it: the thread goes first, unwinding it.
    task::Spawn(thread_->loop(), [this, period] {
      for (;;) {
        task::Sleep(period);
        pass();
      }
    });
  }

  uint64_t Version() const override { return version_.Load(); }
  void Changed() const override { version_.Advance(); }

 private:
  void pass() {
    std::string print;
    if (!fingerprint("/", print)) return;
    if (version_.Load() != 0 && print == last_) return;
    last_ = std::move(print);
    version_.Renew();
  }

  // Appends the names and versions of everything in `folder` and below to `print`; false when
  // the root cannot be listed. A folder below it that cannot be listed adds its error instead,
  // so that a folder which always fails cannot hold every later change back.
  bool fingerprint(const std::string& folder, std::string& print) const {
    auto [entries, err] = store_->ReadDir(folder);
    if (err) {
      if (folder == "/") return false;
      print.append("!").append(err.Message()).append("\n");
      return true;
    }
    for (const InfoPtr& entry : entries) {
      const std::string path = folder + entry->Name();
      print.append(path).append(entry->IsDir() ? "/ " : " ").append(VersionOf(*entry)).append("\n");
      if (entry->IsDir()) fingerprint(path + "/", print);
    }
    return true;
  }

  mutable versionCell version_;
  std::shared_ptr<const FS> store_;
  // Touched by the listing task only.
  std::string last_;
  // Last, so that it goes first.
  std::unique_ptr<task::Thread> thread_;
};

}  // namespace

std::shared_ptr<const Changes> NewValkeyChanges(std::shared_ptr<const valkey::Client> client,
                                                valkey::Options options) {
  return std::make_shared<valkeyChanges>(std::move(client), std::move(options));
}

std::shared_ptr<const Changes> NewLocalChanges(std::shared_ptr<const FS> store,
                                               std::chrono::nanoseconds period) {
  return std::make_shared<localChanges>(std::move(store), period);
}

}  // namespace morgenfeld::filesystem
