// The negative cache over a store whose answers the test decides: what it keeps (not-found only),
// how long (its life, on a clock the test moves), how much (entries and bytes, least recently
// used first), and that it passes the derived files of a keeping store on.
#include "internal/filesystem/negative.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace morgenfeld::filesystem {
namespace {

namespace errors = platform::errors;
using namespace std::chrono_literals;

// A store where every path is missing unless it was added, or failing when marked so; it counts
// the calls it gets per operation and path.
class scriptedStore : public FS {
 public:
  void Add(const std::string& path) {
    std::lock_guard lock(mu_);
    present_.insert(path);
  }
  void Fail(const std::string& path) {
    std::lock_guard lock(mu_);
    failing_.insert(path);
  }
  int Calls(const std::string& op, const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op + " " + path);
    return it == calls_.end() ? 0 : it->second;
  }

  Result<std::string> Read(const std::string& path) const override {
    if (Error err = answer("Read", path)) return err;
    return "content of " + path;
  }
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override {
    if (Error err = answer("ReadDir", path)) return err;
    return std::vector<InfoPtr>{std::make_shared<File>(
        "index.md", 3, 0664, platform::codec::Epoch(), false, "text/markdown", path + "/index.md")};
  }
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override {
    if (Error err = answer("Stat", path)) return {nullptr, err};
    return {std::make_shared<File>("f", 3, 0664, platform::codec::Epoch(), false, "", path), {}};
  }

 private:
  Error answer(const std::string& op, const std::string& path) const {
    std::lock_guard lock(mu_);
    ++calls_[op + " " + path];
    if (failing_.count(path) != 0) {
      return errors::Make<StoreError>(op, path, errors::Make<StatusCodeError>(503));
    }
    if (present_.count(path) != 0) return {};
    return errors::Make<StoreError>(op, path, errors::Make<StatusCodeError>(404));
  }

  mutable std::mutex mu_;
  std::set<std::string> present_;
  std::set<std::string> failing_;
  mutable std::map<std::string, int> calls_;
};

// A steady clock that moves only when the test says so.
struct manualClock {
  std::atomic<int64_t> nanos{1'000'000'000};
  void Advance(std::chrono::nanoseconds d) { nanos += d.count(); }
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos.load()));
  }
};

NegativeCacheOptions On(manualClock& clock, NegativeCacheOptions options = {}) {
  options.now = [&clock] { return clock.Now(); };
  return options;
}

TEST(NegativeCache, AMissingPathIsAskedForOncePerLifeAndAppearsOnceTheLifeIsOver) {
  auto inner = std::make_shared<scriptedStore>();
  manualClock clock;
  NegativeCache cache(inner, On(clock));
  const Error first = cache.ReadDir("kein").error();
  ASSERT_TRUE(IsNotFound(first));
  for (int i = 0; i < 49; ++i) {
    const Error again = cache.ReadDir("kein").error();
    EXPECT_EQ(again, first);  // the same error value, as the store gave it
    clock.Advance(1s);
  }
  EXPECT_EQ(inner->Calls("ReadDir", "kein"), 1);

  // Created now, the page shows once the minute since the store's answer is over, however often
  // it was asked for in between.
  inner->Add("kein");
  clock.Advance(10s);
  EXPECT_TRUE(IsNotFound(cache.ReadDir("kein").error()));
  clock.Advance(1s);
  auto [entries, err] = cache.ReadDir("kein");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(inner->Calls("ReadDir", "kein"), 2);
  EXPECT_EQ(cache.Entries(), 0u);
}

TEST(NegativeCache, KeepsOnlyNotFoundAndEachOperationApart) {
  auto inner = std::make_shared<scriptedStore>();
  inner->Add("/here.md");
  inner->Fail("/down.md");
  NegativeCache cache(inner);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.Read("/here.md").value(), "content of /here.md");
    EXPECT_FALSE(cache.Stat("/here.md").second);
    const Error failed = cache.Read("/down.md").error();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(IsNotFound(failed));
    EXPECT_TRUE(IsNotFound(cache.Stat("/gone.md").second));
    EXPECT_EQ(cache.Stat("/gone.md").first, nullptr);
  }
  EXPECT_EQ(inner->Calls("Read", "/here.md"), 3);
  EXPECT_EQ(inner->Calls("Stat", "/here.md"), 3);
  EXPECT_EQ(inner->Calls("Read", "/down.md"), 3);
  EXPECT_EQ(inner->Calls("Stat", "/gone.md"), 1);
  EXPECT_EQ(cache.Entries(), 1u);
  // A missing Stat says nothing about the other operations on the same path.
  EXPECT_TRUE(IsNotFound(cache.Read("/gone.md").error()));
  EXPECT_TRUE(IsNotFound(cache.ReadDir("/gone.md").error()));
  EXPECT_EQ(inner->Calls("Read", "/gone.md"), 1);
  EXPECT_EQ(inner->Calls("ReadDir", "/gone.md"), 1);
  EXPECT_EQ(cache.Entries(), 3u);
}

TEST(NegativeCache, TheLeastRecentlyUsedGoFirstPastEitherBound) {
  struct Case {
    std::string what;
    size_t maxEntries;
    size_t maxBytes;
  };
  // Three entries of these 2-byte paths fit either bound, four do not. An entry counts its
  // path, its error text ("Stat /a: 404") and a fixed overhead below 300 bytes.
  const Case cases[] = {
      {"entries", 3, size_t{1} << 20},
      {"bytes", 100, 3 * 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = std::make_shared<scriptedStore>();
    NegativeCacheOptions options;
    options.maxEntries = c.maxEntries;
    options.maxBytes = c.maxBytes;
    options.shards = 1;
    NegativeCache cache(inner, options);
    for (const char* path : {"/a", "/b", "/c"}) (void)cache.Stat(path);
    ASSERT_EQ(cache.Entries(), 3u);
    (void)cache.Stat("/a");  // now the most recently used
    (void)cache.Stat("/d");  // pushes out "/b"
    EXPECT_EQ(cache.Entries(), 3u);
    EXPECT_LE(cache.Bytes(), c.maxBytes);
    // The kept ones first: asking for the one that went brings it back in place of another.
    for (const char* path : {"/a", "/c", "/d", "/b"}) (void)cache.Stat(path);
    for (const char* path : {"/a", "/c", "/d"}) EXPECT_EQ(inner->Calls("Stat", path), 1) << path;
    EXPECT_EQ(inner->Calls("Stat", "/b"), 2);
  }
}

TEST(NegativeCache, ManyThreadsStayWithinTheBounds) {
  auto inner = std::make_shared<scriptedStore>();
  for (int i = 0; i < 50; ++i) inner->Add("/p" + std::to_string(i));
  NegativeCacheOptions options;
  options.maxEntries = 64;
  options.maxBytes = 64 * 1024;
  NegativeCache cache(inner, options);
  std::atomic<int> wrong{0};
  std::atomic<int> presentAsks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int n = (i * 7 + t * 13) % 200;
        const bool present = n < 50;
        if (present) ++presentAsks;
        if (present == IsNotFound(cache.ReadDir("/p" + std::to_string(n)).error())) ++wrong;
        if (cache.Entries() > options.maxEntries) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Entries(), options.maxEntries);
  EXPECT_LE(cache.Bytes(), options.maxBytes);
  // Every ask of a present page went on to the store.
  int presentCalls = 0;
  for (int n = 0; n < 50; ++n) presentCalls += inner->Calls("ReadDir", "/p" + std::to_string(n));
  EXPECT_EQ(presentCalls, presentAsks.load());
}

// A store that also keeps derived files, recording what it was given.
class keepingStore final : public scriptedStore, public DerivedStore {
 public:
  std::optional<std::string> ReadDerived(const std::string& path, std::string_view variant,
                                         std::string_view version) const override {
    return path + "|" + std::string(variant) + "|" + std::string(version);
  }
  void WriteDerived(const std::string& path, std::string_view, std::string_view,
                    std::string_view bytes) const override {
    written = path + "=" + std::string(bytes);
  }
  mutable std::string written;
};

TEST(NegativeCache, IsADerivedStoreExactlyWhenItsStoreIsOne) {
  auto keeping = std::make_shared<keepingStore>();
  auto cache = NewNegativeCache(keeping);
  const auto* derived = dynamic_cast<const DerivedStore*>(cache.get());
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->ReadDerived("/a.png", "w480", "v1"), "/a.png|w480|v1");
  derived->WriteDerived("/a.png", "w480", "v1", "bytes");
  EXPECT_EQ(keeping->written, "/a.png=bytes");

  auto plain = NewNegativeCache(std::make_shared<scriptedStore>());
  EXPECT_EQ(dynamic_cast<const DerivedStore*>(plain.get()), nullptr);
  EXPECT_TRUE(IsNotFound(plain->Read("/x").error()));
}

}  // namespace
}  // namespace morgenfeld::filesystem
