// The image service's smaller forms and sizes over a store, with the cached store keeping them in
// a real Redis and its revalidation dropping them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/filesystem/cache.h"
#include "internal/platform/task/task.h"
#include "tests/support/cache_support.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/redis_server.h"

namespace morgenfeld::images {
namespace {

using namespace std::chrono_literals;
using filesystem::File;
using filesystem::Time;

// Files with content types, in memory; counts the calls that reach it. Safe from many threads.
class imageStore final : public filesystem::FS {
 public:
  // Replaces what the path held before. The file name is what follows the last slash: in
  // "/p/cover.jpg" that slash is at 2, so the name starts at 3. A path without a slash is its own
  // name, as npos + 1 wraps to 0. Tests make a new version of a file by passing a later modSeconds
  // than the default.
  void put(const std::string& path, std::string content, std::string contentType,
           int64_t modSeconds = 1700000000) {
    std::lock_guard lock(mu_);
    // Measured first, because content is moved into the entry below.
    const auto size = static_cast<int64_t>(content.size());
    files_[path] = {File(path.substr(path.rfind('/') + 1), size, 0644, Time{modSeconds, 0, 0},
                         false, std::move(contentType), path),
                    std::move(content)};
  }
  // From here on Stat and Read answer 404 for the path. An unknown path is no error.
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }

  // The call is counted before the lookup, so a read that ends in 404 counts as well.
  Result<std::string> Read(const std::string& path) const override {
    reads.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return missing("ReadStream", path);
    return it->second.content;
  }
  // Folders are not modelled: each listing is a 404, and it is not counted.
  Result<std::vector<filesystem::InfoPtr>> ReadDir(const std::string& path) const override {
    return missing("PROPFIND", path);
  }
  std::pair<filesystem::InfoPtr, Error> Stat(const std::string& path) const override {
    stats.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return {nullptr, missing("PROPFIND", path)};
    // The caller gets its own copy of the information, so a later put does not change what an
    // earlier Stat handed out.
    return {std::make_shared<File>(it->second.info), {}};
  }

  // Mutable because the FS methods are const, and atomic because tests poll the counters without
  // taking mu_ while other threads call the store.
  mutable std::atomic<int> reads{0}, stats{0};

 private:
  struct entry {
    File info;
    std::string content;
  };
  // Nests the 404 inside a StoreError, so the status has to be found through the outer error. The
  // tests on missing files expect the service to make kNotFound of it.
  static Error missing(const std::string& op, const std::string& path) {
    return platform::errors::Make<filesystem::StoreError>(
        op, path, platform::errors::Make<filesystem::StatusCodeError>(404));
  }

  // Guards files_ alone; the counters are atomic and stay outside it.
  mutable std::mutex mu_;
  std::map<std::string, entry> files_;
};

// Its declared width of 3000 is far above the 480 asked for below, so a resize would show as
// changed bytes.
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\"></svg>";

// Holds every resize worker until Open (or the end of the scope), so that the resizes asked for
// meanwhile wait in the queue.
class WorkerGate {
 public:
  // Gives each worker one job that blocks, and returns only when all of them are blocked. A worker
  // still busy with an earlier resize is therefore waited for. A second gate made while one is
  // closed would wait for workers that the first one holds.
  WorkerGate() {
    for (unsigned i = 0; i < WorkerCount(); ++i) {
      RunOnWorker([this] {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        // Waiting releases mu_, which lets the other jobs enter and count themselves.
        cv_.wait(lock, [this] { return open_; });
        --held_;
        // Notified with the lock still held: the destructor cannot get past its wait, and so
        // cannot destroy cv_, before this call is over.
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_ == WorkerCount(); });
  }
  // The jobs use this object's members, so it has to outlive them: it lets them go and then waits
  // until the last one has counted itself out. This also frees the workers when a failed assertion
  // leaves the test early.
  ~WorkerGate() {
    Open();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_ == 0; });
  }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  // May be called again, as the destructor does after a test has opened the gate itself. There is
  // no way to close it afterwards.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned held_ = 0;
  bool open_ = false;
};

// Waits until `done` holds, for 20 s at most.
template <class Done>
bool Eventually(Done done) {
  // The condition runs on the calling thread with no lock held, so one that looks at shared data
  // must lock for itself. It is tried before the time is checked, so a condition that already
  // holds succeeds without sleeping.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An answer as the cases compare it: the bytes, the content type and the error.
std::tuple<std::string, std::string, Error> Flat(Result<Image> answer) {
  // The image's version is left out, so two answers are equal as soon as bytes, type and error
  // agree.
  auto [image, err] = std::move(answer);
  return {std::move(image.bytes), std::move(image.contentType), std::move(err)};
}

// Each test gets a Redis, a store, a cache and a service of its own, so counts start at zero and
// no kept form comes from another test. Tests about limits or about a service without a keeper
// build their own Service over the same store or cache.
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
    // The cached client is passed twice: as the file system that originals are read from and as
    // the keeper of the derived forms.
    service = std::make_unique<Service>(New(cache, cache));
  }

  static std::string UID(const std::string& path) { return UIDFromPath(path).value(); }
  // Goes through the fixture's cached service, so the answer may come from what is kept in Redis.
  std::tuple<std::string, std::string, Error> Get(const std::string& path, Variant v) const {
    return Flat(service->GetImage(ctx, UID(path), v));
  }
  // Asks Redis itself and not the cached client, so the answer tells what is stored there. EXISTS
  // prints 1 when the key is present, whichever forms are in it.
  bool derivedKept(const std::string& path) const {
    return redis.Cli({"EXISTS", std::string(filesystem::derivedPrefix) + path}) == "1";
  }

  // Declared first and so destroyed last: the cache and the service below depend on it while they
  // live.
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
  // An assertion that ends the test, because the later checks of the count build on exactly one
  // read so far.
  ASSERT_EQ(store->reads.load(), 1);
  EXPECT_TRUE(derivedKept("/p/cover.jpg"));

  // Noted after the first request, so the comparison below covers the repeated request alone.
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
  // One hash per path with one field per form: 480 as WebP and 960 as JPEG make 2.
  EXPECT_EQ(redis.Cli({"HLEN", "webdav:derived:/p/cover.jpg"}), "2");
  // TTL answers in seconds, so this is 25 hours. The expiry belongs to the hash, so all the forms
  // of an image run out together.
  EXPECT_EQ(redis.Cli({"TTL", "webdav:derived:/p/cover.jpg"}), "90000");
}

TEST_F(ImageVariants, AChangedOriginalGivesANewDerivativeAfterRevalidation) {
  auto [before, type, err] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(err);
  // The original is 2400 x 1600, so a width of 480 gives a height of 1600 * 480 / 2400 = 320.
  EXPECT_EQ(testing::Decode(before).height, 320);

  // Unchanged: the pass keeps the derived files with a full expiry.
  redis.Cli({"EXPIRE", "webdav:derived:/p/cover.jpg", "100"});
  // The expiry was cut to 100 s just before, so the 90000 below can only have been set by this
  // pass.
  cache->revalidateRead();
  EXPECT_EQ(redis.Cli({"TTL", "webdav:derived:/p/cover.jpg"}), "90000");

  // The later time makes it a new version, and the square shape makes the two versions tell apart:
  // at a width of 480 the old one is 320 high and the new one 480.
  store->put("/p/cover.jpg", testing::JPEG(2400, 2400), "image/jpeg", 1800000000);
  cache->revalidateRead();
  cache->revalidateStat();
  EXPECT_FALSE(derivedKept("/p/cover.jpg"));

  auto [after, afterType, afterErr] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(afterErr);
  EXPECT_EQ(testing::Decode(after).width, 480);
  EXPECT_EQ(testing::Decode(after).height, 480);
  EXPECT_TRUE(derivedKept("/p/cover.jpg"));

  // An original that is gone takes its derived files with it at the next pass, not just one that
  // has changed.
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
  // No pass runs in this test, so nothing drops the kept form. Only a comparison of versions
  // during the request itself can keep the old picture, 320 high, from being served.
  store->put("/p/cover.jpg", testing::JPEG(2400, 2400), "image/jpeg", 1800000000);
  auto [after, afterType, afterErr] = Get("/p/cover.jpg", {480, Format::webp});
  ASSERT_FALSE(afterErr);
  EXPECT_EQ(testing::Decode(after).height, 480);
}

TEST_F(ImageVariants, DrawingsPassThroughUntouchedAndAnimationsAsTheirCleanOriginal) {
  auto [drawing, drawingType, drawingErr] = Flat(service->GetImage(ctx, UID("/p/drawing.svg")));
  ASSERT_FALSE(drawingErr);
  // The empty Variant stands for the original form. For a drawing it must give the same as a
  // request for a resized one.
  for (Variant v : {Variant{480, Format::webp}, Variant{}}) {
    auto [bytes, type, err] = Get("/p/drawing.svg", v);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(bytes, drawing);
    EXPECT_EQ(type, drawingType);
  }
  EXPECT_FALSE(derivedKept("/p/drawing.svg"));
  // Versioned as every other image, so that its address may be kept for good too.
  EXPECT_EQ(service->GetImage(ctx, UID("/p/drawing.svg"), {}).value().version,
            service->GetFacts(ctx, "/p/drawing.svg").value().version);

  auto [clean, cleanType, cleanErr] = Get("/p/moving.gif", {});
  ASSERT_FALSE(cleanErr) << cleanErr.Message();
  EXPECT_EQ(cleanType, "image/gif");
  // All three frames have to survive the removal of the metadata.
  EXPECT_EQ(testing::Decode(clean).pages, 3);
  // WebP was asked for and GIF comes back: the content type has to be taken from the answer, not
  // from the variant requested.
  auto [bytes, type, err] = Get("/p/moving.gif", {480, Format::webp});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(bytes, clean);
  EXPECT_EQ(type, "image/gif");
}

TEST_F(ImageVariants, AnImageThatCannotBeResizedAnswersItsOriginalLoggedOncePerVersion) {
  store->put("/p/broken.jpg", testing::BrokenJPEG(2000, 1000), "image/jpeg");
  // Must exist before the first request, since the reason is logged only then and a later capture
  // would miss it.
  testing::LogLines log;
  for (const char* path : {"/p/bomb.png", "/p/broken.jpg"}) {
    SCOPED_TRACE(path);
    // Answered by the original without its metadata, which needs no decoding.
    auto [original, originalType, originalErr] = Get(path, {});
    ASSERT_FALSE(originalErr);
    // The third request repeats the first and the second asks for another form, so the single log
    // line expected below shows that logging goes by version, neither by request nor by form.
    for (Variant v :
         {Variant{480, Format::webp}, Variant{960, Format::jpeg}, Variant{480, Format::webp}}) {
      auto [bytes, type, err] = Get(path, v);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(bytes, original);
      EXPECT_EQ(type, originalType);
    }
    // No resized form is kept: at most the clean original.
    const std::string kept = redis.Cli({"HKEYS", std::string(filesystem::derivedPrefix) + path});
    // Resized forms have names such as 960:webp, so a key list without a colon holds none of them.
    EXPECT_EQ(kept.find(':'), std::string::npos) << kept;
    EXPECT_EQ(log.Count(std::string("image served as it is path=") + path), 1) << log.Text();
  }
  EXPECT_NE(log.Text().find("image has too many pixels"), std::string::npos) << log.Text();
  // libvips decodes as it encodes: the failure may show in either step.
  EXPECT_NE(log.Text().find("err=\"could not "), std::string::npos) << log.Text();
  // A new version is logged again.
  store->put("/p/broken.jpg", testing::BrokenJPEG(2000, 1200), "image/jpeg", 1800000000);
  // With the cached entries gone the next request sees the new version at once, without a
  // revalidation pass.
  redis.Cli({"DEL", "webdav:read:/p/broken.jpg", "webdav:stat:/p/broken.jpg"});
  ASSERT_FALSE(std::get<2>(Get("/p/broken.jpg", {480, Format::webp})));
  EXPECT_EQ(log.Count("image served as it is path=/p/broken.jpg"), 2) << log.Text();
}

TEST_F(ImageVariants, ErrorsAreThoseOfTheOriginal) {
  struct Case {
    std::string uid;
    const char* message;
    platform::errors::Code code;
  };
  using enum platform::errors::Code;
  const Case cases[] = {
      {"%%%", "could not get path", kInvalidInput},
      {UID("/p/../secret.jpg"), "could not get path: path names a parent folder", kInvalidInput},
      {UID("/p/none.jpg"), "image file info could not be fetched", kNotFound},
      {UID("/p/index.md"), "not an image", kNotFound},
  };
  // A resized form is asked for in each case, although the failures all come from the identifier
  // or the original and would be the same without it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto [bytes, type, err] = Flat(service->GetImage(ctx, c.uid, {480, Format::webp}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), c.code);
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning and lets a more detailed message follow.
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(ImageVariants, WithoutAKeeperTheProcessKeepsRecentForms) {
  // Made without a second argument, so there is no keeper, and it reads the store directly instead
  // of the cache.
  const Service uncached = New(store);
  for (int i = 0; i < 3; ++i) {
    auto [bytes, type, err] =
        Flat(uncached.GetImage(ctx, UID("/p/cover.jpg"), {960, Format::webp}));
    ASSERT_FALSE(err);
    EXPECT_EQ(testing::Decode(bytes).width, 960);
  }
  // The first round read the original; the other two were answered from the memory of the process.
  EXPECT_EQ(store->reads.load(), 1);
  // The copies of a service share what it keeps; another service keeps its own.
  ASSERT_FALSE(uncached.WithStore(std::make_shared<storeView<imageStore>>(store))
                   .GetImage(ctx, UID("/p/cover.jpg"), {960, Format::webp})
                   .error());
  EXPECT_EQ(store->reads.load(), 1);
  ASSERT_FALSE(New(store).GetImage(ctx, UID("/p/cover.jpg"), {960, Format::webp}).error());
  // The new service remembers nothing of the form made above, so it has to read the original
  // itself.
  EXPECT_EQ(store->reads.load(), 2);
  // A changed original is another form.
  store->put("/p/cover.jpg", testing::JPEG(1920, 1920), "image/jpeg", 1800000000);
  auto [changed, type, err] =
      Flat(uncached.GetImage(ctx, UID("/p/cover.jpg"), {960, Format::webp}));
  ASSERT_FALSE(err);
  // The new original is square, so 960 wide is 960 high. The form kept from the old one would be
  // 1600 * 960 / 2400 = 640 high.
  EXPECT_EQ(testing::Decode(changed).height, 960);
}

// Two loops with 25 requests each ask for the same form while no worker is free. If a waiting
// request blocked its loop's thread, only one request per loop would reach the store and the count
// of 50 Stat calls would never come.
TEST_F(ImageVariants, RequestsAtOnceShareOneResizeWithoutHoldingTheirLoops) {
  const Service uncached = New(store);
  const std::string uid = UID("/p/cover.jpg");
  // Captured from debug level up, since the lines counted at the end are those of the resizes
  // themselves.
  testing::LogLines log(platform::log::Level::Debug);
  constexpr int kPerLoop = 25;
  std::mutex mu;
  std::vector<std::string> bodies;
  {
    WorkerGate gate;
    platform::task::Thread loops[2];
    for (auto& loop : loops) {
      for (int i = 0; i < kPerLoop; ++i) {
        platform::task::Spawn(loop.loop(), [&] {
          auto [bytes, type, err] = Flat(uncached.GetImage(ctx, uid, {960, Format::webp}));
          std::lock_guard lock(mu);
          // Success and failure go into one string, so comparing the strings at the end covers
          // error, type and bytes together.
          bodies.push_back(err ? "error: " + err.Message() : type + " " + bytes);
        });
      }
    }
    // Every request got past the store while the first one's resize waits for a worker.
    ASSERT_TRUE(Eventually([&] { return store->stats.load() == 2 * kPerLoop; }));
    // All 50 have looked up the file's version, yet just one has read its content: the others wait
    // for that one's result.
    EXPECT_EQ(store->reads.load(), 1);
    gate.Open();
    // The tasks hold references to the locals of this test, so all of them must have delivered
    // before the scope is left.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return bodies.size() == 2 * kPerLoop;
    }));
  }
  EXPECT_EQ(log.Count("image resized path=/p/cover.jpg variant=960:webp"), 1) << log.Text();
  EXPECT_EQ(store->reads.load(), 1);
  // The prefix "image/webp " is 11 characters long, so the picture starts at substr(11) below.
  ASSERT_EQ(bodies.front().rfind("image/webp ", 0), 0u) << bodies.front().substr(0, 100);
  EXPECT_EQ(testing::Decode(bodies.front().substr(11)).width, 960);
  for (const std::string& body : bodies) EXPECT_EQ(body, bodies.front());
}

TEST_F(ImageVariants, BeyondThePixelBudgetRequestsAreBusyAtOnce) {
  // Two 6-megapixel images and a budget of 10: one resize at a time.
  store->put("/p/a.jpg", testing::JPEG(3000, 2000), "image/jpeg");
  store->put("/p/b.jpg", testing::JPEG(3000, 2000), "image/jpeg");
  Limits limits;
  limits.pixelBudget = 10'000'000;
  const Service limited = New(store, nullptr, limits);
  // Their sizes are known, as those of the images a page shows are.
  ASSERT_FALSE(limited.GetSize(ctx, "/p/a.jpg").error());
  ASSERT_FALSE(limited.GetSize(ctx, "/p/b.jpg").error());
  auto get = [&](const std::string& path, Variant v) {
    return Flat(limited.GetImage(ctx, UID(path), v));
  };

  std::tuple<std::string, std::string, Error> first, joined;
  {
    WorkerGate gate;
    std::thread leader([&] { first = get("/p/a.jpg", {960, Format::webp}); });
    // GetSize has read both files once, so the third read is the leader's, fetching the original
    // for its resize.
    ASSERT_TRUE(Eventually([&] { return store->reads.load() == 3; }));
    // Asks for the leader's form and so needs no pixels of its own. Whether it arrives during the
    // resize or after it, its answer has to equal the leader's.
    std::thread follower([&] { joined = get("/p/a.jpg", {960, Format::webp}); });

    struct Case {
      const char* path;
      Variant v;
    };
    // Another image, another form of the same image, and both: each needs a resize of its own, and
    // 6 million pixels on top of the leader's 6 exceed the 10 million allowed.
    for (const Case& c :
         {Case{"/p/b.jpg", {960, Format::webp}}, Case{"/p/a.jpg", {960, Format::jpeg}},
          Case{"/p/b.jpg", {480, Format::jpeg}}}) {
      SCOPED_TRACE(std::string(c.path) + " " + NameOf(c.v));
      const auto start = std::chrono::steady_clock::now();
      auto [bytes, type, err] = get(c.path, c.v);
      EXPECT_EQ(err, ErrBusy);
      EXPECT_TRUE(platform::errors::IsUnavailable(err));
      EXPECT_TRUE(bytes.empty());
      // The workers are all held, so a request that queued instead of being refused would not be
      // done in this time.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    gate.Open();
    // Both threads write to locals declared outside the scope, which may be read only after the
    // joins. A std::thread destroyed while still joinable would end the process.
    leader.join();
    follower.join();
  }
  ASSERT_FALSE(std::get<2>(first)) << std::get<2>(first).Message();
  EXPECT_EQ(testing::Decode(std::get<0>(first)).width, 960);
  EXPECT_EQ(joined, first);
  // The budget is free again.
  auto [bytes, type, err] = get("/p/b.jpg", {960, Format::webp});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::Decode(bytes).width, 960);
}

TEST_F(ImageVariants, ARequestPastItsDeadlineIsBusyAndTheFormIsKeptForTheNext) {
  Limits limits;
  limits.deadline = 200ms;
  const Service hurried = New(cache, cache, limits);
  const std::string uid = UID("/p/cover.jpg");
  {
    WorkerGate gate;
    const auto start = std::chrono::steady_clock::now();
    auto [bytes, type, err] = Flat(hurried.GetImage(ctx, uid, {480, Format::webp}));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, ErrBusy);
    EXPECT_TRUE(platform::errors::IsUnavailable(err));
    // The lower bound shows that the request waited for its resize until the deadline and was not
    // turned away at once, as one beyond the pixel budget is.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
  }
  // The resize went on; what it made answers the next requests, and is kept in the cache too.
  ASSERT_TRUE(Eventually([&] { return derivedKept("/p/cover.jpg"); }));
  auto [bytes, type, err] = Flat(hurried.GetImage(ctx, uid, {480, Format::webp}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(type, "image/webp");
  EXPECT_EQ(testing::Decode(bytes).width, 480);
  // The second request was answered by the finished form, so the original was fetched only once in
  // all.
  EXPECT_EQ(store->reads.load(), 1);
}

TEST_F(ImageVariants, SizesAreReadOncePerVersion) {
  const Service direct = New(store);
  auto [size, err] = direct.GetSize(ctx, "/p/cover.jpg");
  ASSERT_FALSE(err);
  EXPECT_EQ(size.width, 2400);
  EXPECT_EQ(size.height, 1600);
  EXPECT_EQ(store->reads.load(), 1);
  // Each call is answered from the remembered size, which the unchanged read count below confirms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(direct.GetSize(ctx, "/p/cover.jpg").value().width, 2400);
  EXPECT_EQ(store->reads.load(), 1);

  // The later time gives the file a new version, so the remembered 2400 x 1600 no longer applies
  // and the header is read once more.
  store->put("/p/cover.jpg", testing::JPEG(1000, 900), "image/jpeg", 1800000000);
  EXPECT_EQ(direct.GetSize(ctx, "/p/cover.jpg").value().height, 900);
  EXPECT_EQ(store->reads.load(), 2);

  EXPECT_EQ(direct.GetSize(ctx, "/p/drawing.svg").error(), ErrUnreadable);
  EXPECT_EQ(direct.GetSize(ctx, "/p/index.md").error(), ErrNotAnImage);
  EXPECT_TRUE(direct.GetSize(ctx, "/p/none.jpg").error());
  // An unreadable header is remembered too.
  store->put("/p/broken.png", "not a png", "image/png");
  // Noted here because the checks just above leave open how many reads they took. Two failing
  // calls may then add only one.
  const int reads = store->reads.load();
  EXPECT_EQ(direct.GetSize(ctx, "/p/broken.png").error(), ErrUnreadable);
  EXPECT_EQ(direct.GetSize(ctx, "/p/broken.png").error(), ErrUnreadable);
  EXPECT_EQ(store->reads.load(), reads + 1);
}

}  // namespace
}  // namespace morgenfeld::images
