// Cache hits of CachedClient::Read from many tasks spread over several event loops, against a
// running Valkey server. Prints one line "ops/s N" for the run script.
//
//   cache_bench ADDR [tasks=1024] [seconds=5] [loops=4] [debuglog=0]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/filesystem/cache.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace fs = morgenfeld::filesystem;
namespace mlog = morgenfeld::platform::log;
namespace task = morgenfeld::platform::task;
namespace valkey = morgenfeld::platform::valkey;

namespace {

// One 4 KiB file; the benchmark only ever hits the cache, so the store answers once.
class oneFile final : public fs::FS {
 public:
  explicit oneFile(std::string content) : content_(std::move(content)) {}
  fs::Result<std::string> Read(const std::string&) const override { return content_; }
  fs::Result<std::vector<fs::InfoPtr>> ReadDir(const std::string&) const override { return {}; }
  std::pair<fs::InfoPtr, fs::Error> Stat(const std::string&) const override {
    return {nullptr, morgenfeld::platform::errors::New("no stat")};
  }

 private:
  std::string content_;
};

int arg(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [tasks] [seconds] [loops] [debuglog]\n", argv[0]);
    return 2;
  }
  int tasks = arg(argc, argv, 2, 1024);
  int seconds = arg(argc, argv, 3, 5);
  int loops = arg(argc, argv, 4, 4);
  if (tasks < 1 || loops < 1) return 2;
  valkey::Options options;
  options.addresses = {argv[1]};
  // The server logs at Debug; with debuglog=1 every hit also formats and writes its line (to
  // wherever standard error goes).
  mlog::SetLevel(arg(argc, argv, 5, 0) != 0 ? mlog::Level::Debug : mlog::Level::Info);

  auto [client, err] = valkey::Client::New(options);
  if (err) {
    std::fprintf(stderr, "valkey: %s\n", err.Message().c_str());
    return 1;
  }
  std::string content(4096, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  auto cache =
      fs::NewCachedClient(std::make_shared<oneFile>(content), client, std::chrono::hours(5));
  const std::string path = "/bench/page.md";
  if (auto [first, readErr] = cache->Read(path); readErr || first != content) return 1;

  std::vector<std::unique_ptr<task::Thread>> threads;
  for (int i = 0; i < loops; ++i) threads.push_back(std::make_unique<task::Thread>());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ops{0};
  std::atomic<int64_t> wrong{0};
  std::atomic<int> left{tasks};
  task::Event done;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < tasks; ++t) {
    task::Spawn(threads[t % loops]->loop(), [&] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto [got, e] = cache->Read(path);
        if (e || got.size() != content.size()) wrong.fetch_add(1);
        ++mine;
      }
      ops.fetch_add(mine);
      if (left.fetch_sub(1) == 1) done.Notify();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  done.Wait();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t misses = cache->Misses();
  if (wrong.load() != 0 || misses > 1) {
    std::fprintf(stderr, "wrong answers %lld, misses %lld\n", static_cast<long long>(wrong.load()),
                 static_cast<long long>(misses));
    return 1;
  }
  std::printf("ops/s %.0f\n", static_cast<double>(ops.load()) / elapsed);
  return 0;
}
