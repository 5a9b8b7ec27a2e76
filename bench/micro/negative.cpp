// What the negative cache adds to every store call of content mode: a pass-through while nothing
// is kept (the lock-free check), a pass-through beside kept entries (one shard lock and a lookup),
// and a kept "not found" answered from memory; from several threads at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/filesystem/negative.h"
#include "internal/platform/errors/errors.h"

namespace {

namespace filesystem = morgenfeld::filesystem;
namespace errors = morgenfeld::platform::errors;

// Every path is a folder with nothing in it, except those that begin with "/kein".
class fixedStore final : public filesystem::FS {
 public:
  filesystem::Result<std::string> Read(const std::string&) const override { return {}; }
  filesystem::Result<std::vector<filesystem::InfoPtr>> ReadDir(
      const std::string& path) const override {
    if (path.starts_with("/kein")) {
      return errors::Make<filesystem::StoreError>("PROPFIND", path,
                                                  errors::Make<filesystem::StatusCodeError>(404));
    }
    return std::vector<filesystem::InfoPtr>{};
  }
  std::pair<filesystem::InfoPtr, filesystem::Error> Stat(const std::string&) const override {
    return {};
  }
};

std::shared_ptr<const filesystem::NegativeCache> Cache(int kept) {
  auto cache = filesystem::NewNegativeCache(std::make_shared<fixedStore>());
  for (int i = 0; i < kept; ++i) (void)cache->ReadDir("/kein" + std::to_string(i));
  return cache;
}

// range(0): entries kept beforehand; the call is for a page that is there.
void BM_NegativeCachePassThrough(benchmark::State& state) {
  static std::shared_ptr<const filesystem::NegativeCache> cache;
  if (state.thread_index() == 0) cache = Cache(static_cast<int>(state.range(0)));
  const std::string path = "/kueste" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(cache->ReadDir(path));
}
BENCHMARK(BM_NegativeCachePassThrough)->Arg(0)->Arg(1000)->ThreadRange(1, 8)->UseRealTime();

void BM_NegativeCacheKept(benchmark::State& state) {
  static std::shared_ptr<const filesystem::NegativeCache> cache;
  if (state.thread_index() == 0) cache = Cache(1000);
  const std::string path = "/kein" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(cache->ReadDir(path));
}
BENCHMARK(BM_NegativeCacheKept)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
