/*
 * Holds the shared machinery of the Valkey-backed store: construction, the periodic tickers, their
 * leases, and the primitives that look up, write, delete and flush entries. Each command passes
 * through one counting client, so failed replies of lookups, leases and flushes add up in the same
 * counter. The constructor starts the tickers on a loop thread; a tick either runs its passes
 * directly or first takes a lease and renews it while the work lasts. Writes and deletes say
 * whether something changed, and a pass turns that into at most one report. On shutdown the loop
 * must end before the leases are released.
 */
#include "internal/filesystem/cache.h"

#include <algorithm>

#include "internal/filesystem/json.h"
#include "internal/filesystem/lease.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;
namespace task = platform::task;

namespace {

class realClient final : public valkeyClient {
 public:
  explicit realClient(std::shared_ptr<const platform::valkey::Client> client)
      : client_(std::move(client)) {}
  // Overriding this overload hides the initializer_list one within this class; the cache calls
  // through valkeyClient, where both are visible.
  platform::valkey::Reply Do(std::span<const std::string_view> words) const override {
    return client_->Do(words);
  }

 private:
  std::shared_ptr<const platform::valkey::Client> client_;
};

// A client that counts the replies of `inner` that failed.
class countingClient final : public valkeyClient {
 public:
  countingClient(std::shared_ptr<const valkeyClient> inner, platform::metrics::Counter& failed)
      : inner_(std::move(inner)), failed_(failed) {}
  platform::valkey::Reply Do(std::span<const std::string_view> words) const override {
    platform::valkey::Reply reply = inner_->Do(words);
    // The failure is only counted; the caller still gets the reply unchanged and decides what it
    // means.
    if (reply.Err()) failed_.Add();
    return reply;
  }

 private:
  std::shared_ptr<const valkeyClient> inner_;
  // Held by reference, so the counter must outlive this object. CachedClient declares valkeyErrors
  // before client for that reason.
  platform::metrics::Counter& failed_;
};

}  // namespace

// A retention of zero gives five refresh periods: a refresh of 90s makes ttl 450s and ttlSeconds
// "450". The cast drops fractions, so 1500ms becomes "1".
CachedClient::CachedClient(std::shared_ptr<const FS> impl,
                           std::shared_ptr<const valkeyClient> client, const CacheOptions& options)
    : impl(std::move(impl)),
      client(std::make_shared<countingClient>(std::move(client), valkeyErrors)),
      ttl(options.retention > std::chrono::nanoseconds(0) ? options.retention
                                                          : 5 * options.refresh),
      ttlSeconds(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count())),
      keepOnStoreError(options.keepOnStoreError),
      changes(options.changes),
      refresher(std::make_unique<task::Thread>()) {
  const bool watching = options.watch > std::chrono::nanoseconds(0);
  if (!options.leaseInstance.empty()) {
    // `this->client` is the counting wrapper; plain `client` would name the parameter, which has
    // already been moved from.
    refreshLease =
        std::make_unique<Lease>(this->client, std::string(refreshLeaseKey), options.leaseInstance);
    if (watching) {
      watchLease =
          std::make_unique<Lease>(this->client, std::string(watchLeaseKey), options.leaseInstance);
    }
  }
  // Both tickers count from this one instant, so their ticks keep a fixed relation: with a refresh
  // of 10min and a watch of 1min, every tenth watch tick is due together with a refresh tick.
  auto start = std::chrono::steady_clock::now();
  task::Spawn(refresher->loop(), [this, start, period = options.refresh] {
    tick(start, period, [this, period] {
      // Without a lease the passes are only started here. The leased branch waits for them
      // instead, because the lease has to be renewed for as long as they run.
      if (!refreshLease) return revalidate();
      leasedTick(*refreshLease, "refresh", period, [this] { task::All(passes()); });
    });
  });
  if (watching) {
    task::Spawn(refresher->loop(), [this, start, period = options.watch] {
      tick(start, period, [this, period] {
        if (!watchLease) return watch();
        leasedTick(*watchLease, "watch", period, [this] { watch(); });
      });
    });
  }
}

CachedClient::~CachedClient() {
  // The loop and its passes end first: they use what goes after this body.
  refresher.reset();
  // With the loop gone no tick of this instance can take a lease again after this release.
  releaseLeases();
}

CacheOptions ContentCacheOptions(std::chrono::nanoseconds refresh, std::chrono::nanoseconds watch) {
  CacheOptions options;
  options.refresh = refresh;
  // The larger bound wins: a refresh of 1h gives 25h, one of 6h gives 30h, so an entry outlasts
  // several missed passes either way.
  options.retention = std::max<std::chrono::nanoseconds>(std::chrono::hours(25), 5 * refresh);
  options.keepOnStoreError = true;
  options.watch = watch;
  return options;
}

std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              const CacheOptions& options) {
  // The constructor is private and only this function is a friend, so std::make_shared could not
  // reach it.
  return std::shared_ptr<CachedClient>(
      new CachedClient(std::move(impl), std::move(client), options));
}

std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              std::chrono::nanoseconds refreshtime) {
  return NewCachedClient(std::move(impl), std::move(client), CacheOptions{.refresh = refreshtime});
}

std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<const FS> impl, std::shared_ptr<const platform::valkey::Client> client,
    const CacheOptions& options) {
  return NewCachedClient(std::move(impl), std::make_shared<realClient>(std::move(client)), options);
}

std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<const FS> impl, std::shared_ptr<const platform::valkey::Client> client,
    std::chrono::nanoseconds refreshtime) {
  return NewCachedClient(std::move(impl), std::move(client), CacheOptions{.refresh = refreshtime});
}

void CachedClient::tick(std::chrono::steady_clock::time_point start,
                        std::chrono::nanoseconds period,
                        const std::function<void()>& onTick) const {
  // Like a ticker, the ticks keep their rhythm however long a tick's work takes to start.
  for (auto next = start + period;; next += period) {
    // A late tick is not dropped, since `next` moves by one period per turn. With a period of 10s
    // and work lasting from 10s to 35s, `next` is 20s and the duration passed here is -15s.
    task::Sleep(next - std::chrono::steady_clock::now());
    if (refreshStopped.load()) return;
    onTick();
  }
}

// Does not release the lease at the end: it runs out just before this instance's next tick, so
// that an instance whose tick comes later in the same period finds it still held.
void CachedClient::leasedTick(const Lease& lease, std::string_view ticker,
                              std::chrono::nanoseconds period,
                              const std::function<void()>& work) const {
  const std::chrono::milliseconds hold = LeaseHoldOf(period);
  const std::string_view instance = InstanceOfToken(lease.token());
  const LeaseTake take = lease.Take(hold);
  if (take.state == LeaseTake::State::Held) {
    mlog::Debug(
        "revalidation tick skipped",
        {{"ticker", ticker}, {"instance", instance}, {"holder", InstanceOfToken(take.holder)}});
    return;
  }
  // A failed take leaves open who holds the lease, so the tick is skipped just as when another
  // instance has it.
  if (take.state == LeaseTake::State::Failed) {
    mlog::Debug("revalidation tick skipped",
                {{"ticker", ticker}, {"instance", instance}, {"err", take.err}});
    return;
  }
  mlog::Debug("revalidation tick", {{"ticker", ticker}, {"instance", instance}});
  // Shared because the renewing task may still be asleep when this call returns. Both run on the
  // refresh loop's thread, so a plain bool is enough.
  auto done = std::make_shared<bool>(false);
  task::Spawn(refresher->loop(),
              [this, &lease, ticker, hold, done] { renewWhile(lease, ticker, hold, done); });
  // Catching here lets `done` be set after failed work too; otherwise renewWhile would go on
  // renewing for work that has ended.
  try {
    work();
  } catch (const std::exception& e) {
    // The ticker goes on, as it does when a pass that it only started fails.
    mlog::Error("revalidation tick failed", {{"ticker", ticker}, {"err", e.what()}});
  }
  *done = true;
}

void CachedClient::renewWhile(const Lease& lease, std::string_view ticker,
                              std::chrono::milliseconds hold,
                              const std::shared_ptr<const bool>& done) const {
  const std::string_view instance = InstanceOfToken(lease.token());
  for (;;) {
    // Half the hold leaves the other half for the renewal to arrive: with a hold of 50s the first
    // one goes out after 25s, and work that ends sooner needs none.
    task::Sleep(hold / 2);
    if (*done || !lease.MayHold()) return;
    auto [held, err] = lease.Renew(hold);
    if (err) {
      mlog::Warn("could not renew revalidation lease",
                 {{"ticker", ticker}, {"instance", instance}, {"err", err}});
      return;
    }
    if (!held) {
      // The work goes on: a second run meanwhile does no harm, the passes are idempotent.
      mlog::Warn("revalidation lease lost", {{"ticker", ticker}, {"instance", instance}});
      return;
    }
  }
}

void CachedClient::StopRefresh() const {
  // Set before the release, so that a tick waking afterwards ends instead of taking the lease
  // again.
  refreshStopped.store(true);
  releaseLeases();
}

void CachedClient::releaseLeases() const {
  for (const Lease* lease : {refreshLease.get(), watchLease.get()}) {
    if (lease == nullptr) continue;
    if (Error err = lease->Release().error()) {
      mlog::Warn("could not release revalidation lease", {{"key", lease->key()}, {"err", err}});
    }
  }
}

bool CachedClient::lookup(const std::string& key, platform::metrics::Counter* ownHits,
                          bool countBeforeDecode,
                          const std::function<Error(std::string_view value)>& decode) const {
  auto countHit = [&] {
    if (ownHits != nullptr) ownHits->Add();
    hits.Add();
    mlog::Debug("cache hit", {{"key", key}});
  };
  // The value is decoded where the reply holds it.
  const platform::valkey::Reply reply = client->Do({"GET", key});
  auto [value, err] = reply.AsView();
  // A failed reply, an absent key and an empty value all fall through to the miss below.
  if (!err && !value.empty()) {
    // A read entry that does not decode is counted here and again as a miss, so that one lookup
    // raises both counters.
    if (countBeforeDecode) countHit();
    Error decodeErr = decode(value);
    if (!decodeErr) {
      if (!countBeforeDecode) countHit();
      return true;
    }
    if (countBeforeDecode) {
      mlog::Error("could not Unmarshal cache", {{"key", key}, {"err", decodeErr}});
    }
  }
  misses.Add();
  mlog::Debug("cache miss", {{"key", key}});
  return false;
}

std::string CachedClient::keyOf(std::string_view prefix, const std::string& path) {
  std::string key;
  key.reserve(prefix.size() + path.size());
  key.append(prefix).append(path);
  return key;
}

Error CachedClient::Ping() const { return client->Do({"PING"}).Err(); }

Result<int64_t> CachedClient::Flush() const {
  int64_t deleted = 0;
  // Pages larger than SCAN's default, so that a big cache takes fewer round trips.
  Error err = scanPages(std::string(keyPrefix) + "*", "500",
                        [this, &deleted](const std::vector<std::string>& keys) -> Error {
                          // SCAN may return an empty page before the walk is over, and UNLINK
                          // without a key is an error.
                          if (keys.empty()) return {};
                          std::vector<std::string_view> words{"UNLINK"};
                          words.insert(words.end(), keys.begin(), keys.end());
                          auto [n, unlinkErr] =
                              client->Do(std::span<const std::string_view>(words)).AsInt64();
                          // UNLINK counts only keys that existed, so a key that SCAN returns twice
                          // is counted once.
                          deleted += n;
                          return unlinkErr;
                        });
  // Comes before the error check because earlier pages may already be deleted when a later one
  // fails; the partial count is then not returned.
  report();
  if (err) return err;
  return deleted;
}

bool CachedClient::set(const std::string& key, const std::string& value) const {
  if (!changes) {
    client->Do({"SET", key, value, "EX", ttlSeconds});
    return false;
  }
  const platform::valkey::Reply reply = client->Do({"SET", key, value, "EX", ttlSeconds, "GET"});
  auto [old, err] = reply.AsView();
  // With GET, SET answers nil when the key was absent, so filling an empty slot is no change.
  if (platform::valkey::IsNil(err)) return false;
  // Whether a write that failed replaced anything is not known: it may have.
  if (err) return true;
  if (!key.starts_with(readPrefix)) return old != value;
  // A read entry also holds the time it was made, which differs with every read.
  readFile before, after;
  // An entry that does not decode counts as changed, and Content is compared only once both sides
  // have decoded. The same content read at another time gives false.
  return before.UnmarshalJSON(old) || after.UnmarshalJSON(value) || before.Content != after.Content;
}

bool CachedClient::del(const std::string& key) const {
  auto [deleted, err] = client->Do({"DEL", key}).AsInt64();
  // After a failed reply the key may or may not be gone, so it counts as a change; a reply of 0
  // does not.
  return err || deleted > 0;
}

void CachedClient::report() const {
  if (changes) changes->Changed();
}

void CachedClient::reporting(const std::function<void(bool& changed)>& pass) const {
  bool changed = false;
  // The pass only sets the flag, so three changed entries still make one report; a pass that
  // throws makes none.
  pass(changed);
  if (changed) report();
}

}  // namespace morgenfeld::filesystem
