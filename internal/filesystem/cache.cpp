#include "internal/filesystem/cache.h"

#include <algorithm>

#include "internal/filesystem/json.h"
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
    if (reply.Err()) failed_.Add();
    return reply;
  }

 private:
  std::shared_ptr<const valkeyClient> inner_;
  platform::metrics::Counter& failed_;
};

}  // namespace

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
  auto start = std::chrono::steady_clock::now();
  task::Spawn(refresher->loop(), [this, start, period = options.refresh] {
    tick(start, period, [this] { revalidate(); });
  });
  if (options.watch > std::chrono::nanoseconds(0)) {
    task::Spawn(refresher->loop(), [this, start, period = options.watch] {
      tick(start, period, [this] { watch(); });
    });
  }
}

CachedClient::~CachedClient() = default;

CacheOptions ContentCacheOptions(std::chrono::nanoseconds refresh, std::chrono::nanoseconds watch) {
  CacheOptions options;
  options.refresh = refresh;
  options.retention = std::max<std::chrono::nanoseconds>(std::chrono::hours(25), 5 * refresh);
  options.keepOnStoreError = true;
  options.watch = watch;
  return options;
}

std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              const CacheOptions& options) {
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
    task::Sleep(next - std::chrono::steady_clock::now());
    if (refreshStopped.load()) return;
    onTick();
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
  if (!err && !value.empty()) {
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
                          if (keys.empty()) return {};
                          std::vector<std::string_view> words{"UNLINK"};
                          words.insert(words.end(), keys.begin(), keys.end());
                          auto [n, unlinkErr] =
                              client->Do(std::span<const std::string_view>(words)).AsInt64();
                          deleted += n;
                          return unlinkErr;
                        });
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
  if (platform::valkey::IsNil(err)) return false;
  // Whether a write that failed replaced anything is not known: it may have.
  if (err) return true;
  if (!key.starts_with(readPrefix)) return old != value;
  // A read entry also holds the time it was made, which differs with every read.
  readFile before, after;
  return before.UnmarshalJSON(old) || after.UnmarshalJSON(value) || before.Content != after.Content;
}

bool CachedClient::del(const std::string& key) const {
  auto [deleted, err] = client->Do({"DEL", key}).AsInt64();
  return err || deleted > 0;
}

void CachedClient::report() const {
  if (changes) changes->Changed();
}

void CachedClient::reporting(const std::function<void(bool& changed)>& pass) const {
  bool changed = false;
  pass(changed);
  if (changed) report();
}

}  // namespace morgenfeld::filesystem
