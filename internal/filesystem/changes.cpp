#include "internal/filesystem/changes.h"

#include <atomic>
#include <string>
#include <utility>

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

class valkeyChanges final : public Changes {
 public:
  valkeyChanges(std::shared_ptr<const valkey::Client> client, valkey::Options options)
      : client_(client),
        tracking_(std::move(client), std::move(options), std::string(changedKey),
                  [this](valkey::TrackingEvent event) { on(event); }) {}

  uint64_t Version() const override { return version_.Load(); }
  void Changed() const override {
    version_.Advance();
    // The other instances hear of it through their tracking of the key; a failed increment goes
    // with a Valkey that they cannot hear either, so their versions are 0 meanwhile.
    client_->Do({"INCR", changedKey});
  }

 private:
  void on(valkey::TrackingEvent event) const {
    switch (event) {
      case valkey::TrackingEvent::Up:
        version_.Renew();
        break;
      case valkey::TrackingEvent::Invalidated:
        version_.Advance();
        break;
      case valkey::TrackingEvent::Down:
        version_.Forget();
        break;
    }
  }

  mutable versionCell version_;
  std::shared_ptr<const valkey::Client> client_;
  // Last, so that its threads have stopped before anything they reach goes.
  valkey::RoutedTracking tracking_;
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
