// The image service's smaller forms and sizes over a store, with the cached store keeping them in
// a real Redis and its revalidation dropping them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/components/images/images.h"
#include "internal/filesystem/cache.h"
#include "tests/components/image_fixtures.h"
#include "tests/filesystem/cache_support.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::images {
namespace {

using namespace std::chrono_literals;
using filesystem::File;
using filesystem::Time;

// Files with content types, in memory; counts the calls that reach it. Safe from many threads.
class imageStore final : public filesystem::FS {
 public:
  void put(const std::string& path, std::string content, std::string contentType,
           int64_t modSeconds = 1700000000) {
    std::lock_guard lock(mu_);
    const auto size = static_cast<int64_t>(content.size());
    files_[path] = {File(path.substr(path.rfind('/') + 1), size, 0644, Time{modSeconds, 0, 0},
                         false, std::move(contentType), path),
                    std::move(content)};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }

  Result<std::string> Read(const std::string& path) const override {
    reads.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return missing("ReadStream", path);
    return it->second.content;
  }
  Result<std::vector<filesystem::InfoPtr>> ReadDir(const std::string& path) const override {
    return missing("PROPFIND", path);
  }
  std::pair<filesystem::InfoPtr, Error> Stat(const std::string& path) const override {
    stats.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return {nullptr, missing("PROPFIND", path)};
    return {std::make_shared<File>(it->second.info), {}};
  }

  mutable std::atomic<int> reads{0}, stats{0};

 private:
  struct entry {
    File info;
    std::string content;
  };
  static Error missing(const std::string& op, const std::string& path) {
    return platform::errors::Make<filesystem::StoreError>(
        op, path, platform::errors::Make<filesystem::StatusCodeError>(404));
  }

  mutable std::mutex mu_;
  std::map<std::string, entry> files_;
};

const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\"></svg>";

class ImageVariants : public ::testing::Test {
 protected:
  void SetUp() override {
    store->put("/p/cover.jpg", testing::JPEG(2400, 1600), "image/jpeg");
    store->put("/p/drawing.svg", kSvg, "image/svg+xml");
    store->put("/p/moving.gif", testing::AnimatedGIF(1000, 500, 3), "image/gif");
    store->put("/p/bomb.png", testing::ClaimingPNG(10000, 10000), "image/png");
    store->put("/p/index.md", "# Title", "text/markdown");
    // A period that never comes during a test: the passes are run by hand.
    cache = filesystem::NewCachedClient(store, filesystem::testing::dial(redis.addr()), 5h);
    service = std::make_unique<Service>(New(cache, cache));
  }

  static std::string UID(const std::string& path) { return UIDFromPath(path).value(); }
  std::tuple<std::string, std::string, Error> Get(const std::string& path, Variant v) const {
    return service->GetImage(ctx, UID(path), v);
  }
  bool derivedKept(const std::string& path) const {
    return redis.Cli({"EXISTS", std::string(filesystem::derivedPrefix) + path}) == "1";
  }

  testsupport::RedisServer redis;
  std::shared_ptr<imageStore> store = std::make_shared<imageStore>();
  std::shared_ptr<filesystem::CachedClient> cache;
  std::unique_ptr<Service> service;
  platform::context::Context ctx = platform::context::Context::Background();
};

TEST_F(ImageVariants, MadeOnceThenServedFromTheCache) {
  auto [first, type, err] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(type, "image/webp");
  EXPECT_EQ(testing::Decode(first).width, 480);
  EXPECT_EQ(testing::Decode(first).loader, "webpload_buffer");
  ASSERT_EQ(store->reads.load(), 1);
  EXPECT_TRUE(derivedKept("/p/cover.jpg"));

  const int64_t readHits = cache->ReadHits();
  auto [again, againType, againErr] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(againType, "image/webp");
  // Neither the store nor the cached original was read again.
  EXPECT_EQ(store->reads.load(), 1);
  EXPECT_EQ(cache->ReadHits(), readHits);

  // Another variant of the same image is its own entry, made from the cached original.
  auto [jpeg, jpegType, jpegErr] = Get("/p/cover.jpg", {960, Format::jpeg});
  ASSERT_FALSE(jpegErr);
  EXPECT_EQ(jpegType, "image/jpeg");
  EXPECT_EQ(testing::Decode(jpeg).width, 960);
  EXPECT_EQ(testing::Decode(jpeg).loader, "jpegload_buffer");
  EXPECT_EQ(store->reads.load(), 1);
  EXPECT_EQ(redis.Cli({"HLEN", "webdav:derived:/p/cover.jpg"}), "2");
  EXPECT_EQ(redis.Cli({"TTL", "webdav:derived:/p/cover.jpg"}), "90000");
}

TEST_F(ImageVariants, AChangedOriginalGivesANewDerivativeAfterRevalidation) {
  auto [before, type, err] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(err);
  EXPECT_EQ(testing::Decode(before).height, 320);

  // Unchanged: the pass keeps the derived files with a full expiry.
  redis.Cli({"EXPIRE", "webdav:derived:/p/cover.jpg", "100"});
  cache->revalidateRead();
  EXPECT_EQ(redis.Cli({"TTL", "webdav:derived:/p/cover.jpg"}), "90000");

  store->put("/p/cover.jpg", testing::JPEG(2400, 2400), "image/jpeg", 1800000000);
  cache->revalidateRead();
  cache->revalidateStat();
  EXPECT_FALSE(derivedKept("/p/cover.jpg"));

  auto [after, afterType, afterErr] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(afterErr);
  EXPECT_EQ(testing::Decode(after).width, 480);
  EXPECT_EQ(testing::Decode(after).height, 480);
  EXPECT_TRUE(derivedKept("/p/cover.jpg"));

  store->remove("/p/cover.jpg");
  cache->revalidateRead();
  EXPECT_FALSE(derivedKept("/p/cover.jpg"));
}

TEST_F(ImageVariants, AKeptFormOfAnotherVersionIsNotServed) {
  auto [before, type, err] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(err);
  // The cache's entries go (evicted, say) while the derived files stay: the new original's
  // version differs from the one they were made from.
  redis.Cli({"DEL", "webdav:read:/p/cover.jpg", "webdav:stat:/p/cover.jpg"});
  store->put("/p/cover.jpg", testing::JPEG(2400, 2400), "image/jpeg", 1800000000);
  auto [after, afterType, afterErr] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(afterErr);
  EXPECT_EQ(testing::Decode(after).height, 480);
}

TEST_F(ImageVariants, PassedThroughUntouched) {
  for (const char* path : {"/p/drawing.svg", "/p/moving.gif"}) {
    SCOPED_TRACE(path);
    auto [original, originalType, originalErr] = service->GetImage(ctx, UID(path));
    ASSERT_FALSE(originalErr);
    auto [bytes, type, err] = Get(path, {480, Format::webp});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(bytes, original);
    EXPECT_EQ(type, originalType);
    EXPECT_FALSE(derivedKept(path));
  }
}

TEST_F(ImageVariants, RefusesAnImageOverThePixelLimit) {
  auto [bytes, type, err] = Get("/p/bomb.png", {480, Format::webp});
  EXPECT_TRUE(platform::errors::Is(err, ErrTooLarge)) << err.Message();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(type, "image/png");
  EXPECT_FALSE(derivedKept("/p/bomb.png"));
}

TEST_F(ImageVariants, ErrorsAreThoseOfTheOriginal) {
  struct Case {
    std::string uid;
    const char* message;
  };
  const Case cases[] = {
      {"%%%", "could not get path"},
      {UID("/p/../secret.jpg"), "could not get path: path names a parent folder"},
      {UID("/p/none.jpg"), "image file info could not be fetched"},
      {UID("/p/index.md"), "not an image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto [bytes, type, err] = service->GetImage(ctx, c.uid, {480, Format::webp});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(ImageVariants, WithoutAKeeperEachRequestMakesItsOwn) {
  const Service uncached = New(store);
  for (int i = 0; i < 2; ++i) {
    auto [bytes, type, err] = uncached.GetImage(ctx, UID("/p/cover.jpg"), {960, Format::webp});
    ASSERT_FALSE(err);
    EXPECT_EQ(testing::Decode(bytes).width, 960);
  }
  EXPECT_EQ(store->reads.load(), 2);
}

TEST_F(ImageVariants, SizesAreReadOncePerVersion) {
  const Service direct = New(store);
  auto [size, err] = direct.GetSize(ctx, "/p/cover.jpg");
  ASSERT_FALSE(err);
  EXPECT_EQ(size.width, 2400);
  EXPECT_EQ(size.height, 1600);
  EXPECT_EQ(store->reads.load(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(direct.GetSize(ctx, "/p/cover.jpg").value().width, 2400);
  EXPECT_EQ(store->reads.load(), 1);

  store->put("/p/cover.jpg", testing::JPEG(1000, 900), "image/jpeg", 1800000000);
  EXPECT_EQ(direct.GetSize(ctx, "/p/cover.jpg").value().height, 900);
  EXPECT_EQ(store->reads.load(), 2);

  EXPECT_EQ(direct.GetSize(ctx, "/p/drawing.svg").error(), ErrUnreadable);
  EXPECT_EQ(direct.GetSize(ctx, "/p/index.md").error(), ErrNotAnImage);
  EXPECT_TRUE(direct.GetSize(ctx, "/p/none.jpg").error());
  // An unreadable header is remembered too.
  store->put("/p/broken.png", "not a png", "image/png");
  const int reads = store->reads.load();
  EXPECT_EQ(direct.GetSize(ctx, "/p/broken.png").error(), ErrUnreadable);
  EXPECT_EQ(direct.GetSize(ctx, "/p/broken.png").error(), ErrUnreadable);
  EXPECT_EQ(store->reads.load(), reads + 1);
}

}  // namespace
}  // namespace morgenfeld::images
