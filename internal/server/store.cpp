#include "internal/server/store.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/webdavstore.h"
#include "internal/platform/log/log.h"
#include "internal/platform/valkey/valkey.h"
#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::server {

StoreStats::Check StoreStats::LastCheck() const {
  std::lock_guard lock(mu_);
  return last_;
}

void StoreStats::Record(Op op, const filesystem::Error& err) {
  // A name the store refused unasked was never sent, so it says nothing about the server.
  if (platform::errors::As<filesystem::InvalidNameError>(err) != nullptr) return;
  calls_[index(op)].Add();
  const bool notFound = err && filesystem::IsNotFound(err);
  if (notFound) notFound_[index(op)].Add();
  if (err && !notFound) failures_[index(op)].Add();
  check(!err || notFound, err);
}

void StoreStats::Connected(const filesystem::Error& err) { check(!err, err); }

void StoreStats::check(bool ok, const filesystem::Error& err) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  last_.ok = ok;
  if (ok) {
    last_.error.clear();
  } else {
    last_.error = err.Message();
  }
  last_.when = now;
}

namespace {

namespace mlog = platform::log;
namespace valkey = platform::valkey;
namespace webdav = platform::webdav;
using Op = StoreStats::Op;

constexpr const char* kEndpointPath = "/remote.php/dav/files/test/website";
constexpr const char* kUser = "test";

// The WebDAV folder's URL: the deployment's origin and the fixed folder path.
std::string endpoint(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + kEndpointPath;
}

// A store that passes every call to `inner` and records it in `stats`.
class countedStore final : public filesystem::FS {
 public:
  countedStore(std::shared_ptr<const filesystem::FS> inner, std::shared_ptr<StoreStats> stats)
      : inner_(std::move(inner)), stats_(std::move(stats)) {}

  filesystem::Result<std::string> Read(const std::string& path) const override {
    filesystem::Result<std::string> result = inner_->Read(path);
    stats_->Record(Op::Read, result.error());
    return result;
  }
  filesystem::Result<std::vector<filesystem::InfoPtr>> ReadDir(
      const std::string& path) const override {
    filesystem::Result<std::vector<filesystem::InfoPtr>> result = inner_->ReadDir(path);
    stats_->Record(Op::ReadDir, result.error());
    return result;
  }
  std::pair<filesystem::InfoPtr, filesystem::Error> Stat(const std::string& path) const override {
    std::pair<filesystem::InfoPtr, filesystem::Error> result = inner_->Stat(path);
    stats_->Record(Op::Stat, result.second);
    return result;
  }

 private:
  std::shared_ptr<const filesystem::FS> inner_;
  std::shared_ptr<StoreStats> stats_;
};

// The cache over `store`, or null when no Valkey client can be made.
std::shared_ptr<filesystem::CachedClient> cached(const Settings& settings,
                                                 std::shared_ptr<filesystem::FS> store) {
  valkey::Options options;
  options.addresses = {settings.valkeyAddr};
  options.password = settings.valkeyPassword;
  auto [client, err] = valkey::Client::New(options);
  if (err) {
    mlog::Error("failed to create valkey client", {{"err", err}});
    return nullptr;
  }
  return filesystem::NewCachedClient(store, client, RefreshPeriodOf(settings));
}

}  // namespace

Store OpenStore(const Settings& settings) {
  auto stats = std::make_shared<StoreStats>();
  auto client =
      webdav::New(endpoint(settings.webdavOrigin), kUser, settings.webdavPassword, settings.caFile);
  auto err = client->Connect();
  if (err) mlog::Error("could not connect webdavClient", {{"err", err}});
  stats->Connected(err);
  auto webdavStore = std::make_shared<countedStore>(filesystem::NewWebDavStore(client), stats);
  Store store;
  store.cache = cached(settings, webdavStore);
  store.fs = store.cache ? std::shared_ptr<const filesystem::FS>(store.cache) : webdavStore;
  store.stats = std::move(stats);
  return store;
}

}  // namespace morgenfeld::server
