#include "internal/filesystem/cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morgenfeld::filesystem {
namespace {

class realClient final : public valkeyClient {
 public:
  explicit realClient(std::shared_ptr<const platform::valkey::Client> client)
      : client_(std::move(client)) {}
  platform::valkey::Reply Do(const std::vector<std::string>& words) const override {
    return client_->Do(words);
  }

 private:
  std::shared_ptr<const platform::valkey::Client> client_;
};

}  // namespace

// The refresh task's side of the lifetime: the task holds the CachedClient only weakly and ends
// once the client is destroyed, so that clients made and dropped in one process leave nothing
// running behind.
struct CachedClient::Ticker {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }

  static void run(std::shared_ptr<Ticker> ticker, std::weak_ptr<const CachedClient> owner,
                  std::chrono::nanoseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
      {
        std::unique_lock lock(ticker->mu);
        if (ticker->cv.wait_until(lock, next, [&] { return ticker->stopped; })) return;
      }
      // Like a ticker, the ticks keep their rhythm however long a revalidation start takes.
      next += period;
      auto self = owner.lock();
      if (!self) return;
      self->revalidate();
    }
  }
};

CachedClient::CachedClient(std::shared_ptr<const FS> impl,
                           std::shared_ptr<const valkeyClient> client, std::chrono::nanoseconds ttl)
    : impl(std::move(impl)),
      client(std::move(client)),
      ttl(ttl),
      ttlSeconds(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count())),
      ticker(std::make_shared<Ticker>()) {}

CachedClient::~CachedClient() { ticker->stop(); }

std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              std::chrono::nanoseconds refreshtime) {
  std::shared_ptr<CachedClient> cache(
      new CachedClient(std::move(impl), std::move(client), 5 * refreshtime));
  std::thread(CachedClient::Ticker::run, cache->ticker, std::weak_ptr<const CachedClient>(cache),
              refreshtime)
      .detach();
  return cache;
}

std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<const FS> impl, std::shared_ptr<const platform::valkey::Client> client,
    std::chrono::nanoseconds refreshtime) {
  return NewCachedClient(std::move(impl), std::make_shared<realClient>(std::move(client)),
                         refreshtime);
}

void CachedClient::set(const std::string& key, const std::string& value) const {
  client->Do({"SET", key, value, "EX", ttlSeconds});
}

}  // namespace morgenfeld::filesystem
