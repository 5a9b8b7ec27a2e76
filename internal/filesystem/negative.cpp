#include "internal/filesystem/negative.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace morgenfeld::filesystem {

namespace {

using Clock = std::chrono::steady_clock;

// What an entry costs beyond its path and error text: its list and index nodes and the objects of
// the error.
constexpr size_t kEntryOverhead = 256;

}  // namespace

// One part of the cache: its entries in the order of their last use, the most recent first, and
// an index per operation into them by path.
class NegativeCache::Shard {
 public:
  struct Entry {
    Op op;
    std::string path;
    Error err;
    Clock::time_point expires;
    size_t bytes;
    // The version of the site's content the answer was asked for at.
    uint64_t version;
  };
  using Entries = std::list<Entry>;

  std::optional<Error> find(Op op, std::string_view path, const NegativeCache& cache) {
    std::lock_guard lock(mu_);
    auto& index = indexOf(op);
    auto it = index.find(path);
    if (it == index.end()) return std::nullopt;
    const Entries::iterator entry = it->second;
    if (cache.now() >= entry->expires || entry->version != cache.version()) {
      erase(entry, cache);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, entry);
    return entry->err;
  }

  void keep(Entry fresh, const NegativeCache& cache) {
    std::lock_guard lock(mu_);
    auto& index = indexOf(fresh.op);
    // Two calls that missed at once both bring an answer; the later one counts.
    if (auto it = index.find(fresh.path); it != index.end()) erase(it->second, cache);
    // Room is made first, so that the count of all entries never passes the bound.
    const Clock::time_point now = cache.now();
    while (!lru_.empty() && (lru_.size() + 1 > maxEntries || bytes_ + fresh.bytes > maxBytes ||
                             now >= lru_.back().expires)) {
      erase(std::prev(lru_.end()), cache);
    }
    if (maxEntries == 0) return;
    bytes_ += fresh.bytes;
    lru_.push_front(std::move(fresh));
    index.emplace(lru_.front().path, lru_.begin());
    cache.entries_.fetch_add(1, std::memory_order_relaxed);
  }

  size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  size_t maxEntries = 0;
  size_t maxBytes = 0;

 private:
  std::unordered_map<std::string_view, Entries::iterator>& indexOf(Op op) {
    return index_[static_cast<size_t>(op)];
  }

  void erase(Entries::iterator entry, const NegativeCache& cache) {
    indexOf(entry->op).erase(entry->path);
    bytes_ -= entry->bytes;
    lru_.erase(entry);
    cache.entries_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::mutex mu_;
  Entries lru_;  // guarded by mu_, as is everything below
  // The keys are views of the paths in lru_, whose nodes never move.
  std::unordered_map<std::string_view, Entries::iterator> index_[3];
  size_t bytes_ = 0;
};

NegativeCache::NegativeCache(std::shared_ptr<const FS> inner, NegativeCacheOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
  // Fewer parts than entries, so that each part keeps one at least and all keep no more than
  // maxEntries and maxBytes together.
  options_.shards =
      std::clamp<size_t>(options_.shards, 1, std::max<size_t>(options_.maxEntries, 1));
  shards_ = std::make_unique<Shard[]>(options_.shards);
  for (size_t i = 0; i < options_.shards; ++i) {
    shards_[i].maxEntries = options_.maxEntries / options_.shards;
    shards_[i].maxBytes = options_.maxBytes / options_.shards;
  }
}

NegativeCache::~NegativeCache() = default;

Result<std::string> NegativeCache::Read(const std::string& path) const {
  if (std::optional<Error> kept = find(Op::Read, path)) return std::move(*kept);
  const uint64_t asked = version();
  Result<std::string> result = inner_->Read(path);
  keep(Op::Read, path, result.error(), asked);
  return result;
}

Result<std::vector<InfoPtr>> NegativeCache::ReadDir(const std::string& path) const {
  if (std::optional<Error> kept = find(Op::ReadDir, path)) return std::move(*kept);
  const uint64_t asked = version();
  Result<std::vector<InfoPtr>> result = inner_->ReadDir(path);
  keep(Op::ReadDir, path, result.error(), asked);
  return result;
}

std::pair<InfoPtr, Error> NegativeCache::Stat(const std::string& path) const {
  if (std::optional<Error> kept = find(Op::Stat, path)) return {nullptr, std::move(*kept)};
  const uint64_t asked = version();
  std::pair<InfoPtr, Error> result = inner_->Stat(path);
  keep(Op::Stat, path, result.second, asked);
  return result;
}

size_t NegativeCache::Entries() const { return entries_.load(std::memory_order_relaxed); }

size_t NegativeCache::Bytes() const {
  size_t bytes = 0;
  for (size_t i = 0; i < options_.shards; ++i) bytes += shards_[i].Bytes();
  return bytes;
}

std::optional<Error> NegativeCache::find(Op op, std::string_view path) const {
  // The common case, a site where nothing is missing, takes no lock.
  if (entries_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return shardOf(path).find(op, path, *this);
}

uint64_t NegativeCache::version() const {
  return options_.changes ? options_.changes->Version() : 0;
}

void NegativeCache::keep(Op op, const std::string& path, const Error& err, uint64_t asked) const {
  if (!err || !IsNotFound(err) || options_.life <= std::chrono::nanoseconds::zero()) return;
  Shard& shard = shardOf(path);
  const size_t bytes = kEntryOverhead + path.size() + err.Message().size();
  if (bytes > shard.maxBytes) return;
  shard.keep({op, path, err, now() + options_.life, bytes, asked}, *this);
}

NegativeCache::Shard& NegativeCache::shardOf(std::string_view path) const {
  return shards_[std::hash<std::string_view>{}(path) % options_.shards];
}

Clock::time_point NegativeCache::now() const {
  return options_.now ? options_.now() : Clock::now();
}

namespace {

// The cache over a store that also keeps derived files, passing those calls on.
class negativeCacheKeeping final : public NegativeCache, public DerivedStore {
 public:
  negativeCacheKeeping(std::shared_ptr<const FS> inner, std::shared_ptr<const DerivedStore> derived,
                       NegativeCacheOptions options)
      : NegativeCache(std::move(inner), std::move(options)), derived_(std::move(derived)) {}

  std::optional<std::string> ReadDerived(const std::string& path, std::string_view variant,
                                         std::string_view version) const override {
    return derived_->ReadDerived(path, variant, version);
  }
  void WriteDerived(const std::string& path, std::string_view variant, std::string_view version,
                    std::string_view bytes) const override {
    derived_->WriteDerived(path, variant, version, bytes);
  }

 private:
  std::shared_ptr<const DerivedStore> derived_;
};

}  // namespace

std::shared_ptr<const NegativeCache> NewNegativeCache(std::shared_ptr<const FS> inner,
                                                      NegativeCacheOptions options) {
  if (auto derived = std::dynamic_pointer_cast<const DerivedStore>(inner)) {
    return std::make_shared<const negativeCacheKeeping>(std::move(inner), std::move(derived),
                                                        std::move(options));
  }
  return std::make_shared<const NegativeCache>(std::move(inner), std::move(options));
}

}  // namespace morgenfeld::filesystem
