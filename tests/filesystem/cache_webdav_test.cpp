// The cache over the real WebDAV store: what the site does at start, end to end on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/filesystem/cache.h"
#include "internal/filesystem/counting.h"
#include "internal/filesystem/json.h"
#include "internal/filesystem/webdavstore.h"
#include "tests/support/cache_support.h"
#include "tests/support/redis_server.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::filesystem::testing {
namespace {

using namespace std::chrono_literals;

// Round one fills the cache and round two is answered from it, both held against a listing taken
// directly from the store. The passes are then run by hand after a removal.
TEST(CacheOverWebDav, AnswersFromValkeyAndForgetsRemovedFiles) {
  testsupport::WebDavServer dav;
  testsupport::RedisServer redis;
  dav.Put("page/index.md", "# Page\n");
  // The length is given because the content ends in two NUL bytes; without it the string would
  // stop after the first 8 of its 10 bytes.
  dav.Put("page/cover.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  auto store = NewWebDavStore(std::make_shared<platform::webdav::Client>(
      platform::webdav::Client::Config{dav.endpoint(), dav.user(), dav.password(), ""}));
  logCapture logs;
  auto cache = NewCachedClient(store, dial(redis.addr()), 5h);

  auto [direct, directErr] = store->ReadDir("/page/");
  ASSERT_FALSE(directErr) << directErr.Message();
  for (int round = 0; round < 2; ++round) {
    auto [entries, err] = cache->ReadDir("/page/");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(entries.size(), direct.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      auto* got = dynamic_cast<const FileInfo*>(entries[i].get());
      auto* want = dynamic_cast<const FileInfo*>(direct[i].get());
      ASSERT_TRUE(got && want);
      EXPECT_EQ(got->Path(), want->Path());
      EXPECT_EQ(got->ContentType(), want->ContentType());
      EXPECT_EQ(got->ModTime(), want->ModTime());
      EXPECT_EQ(got->Mode(), want->Mode());
    }
    auto [cover, readErr] = cache->Read("/page/cover.png");
    ASSERT_FALSE(readErr) << readErr.Message();
    EXPECT_EQ(cover, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    auto [info, statErr] = cache->Stat("/page/index.md");
    ASSERT_FALSE(statErr) << statErr.Message();
    // "# Page" and its newline make 7 bytes.
    EXPECT_EQ(info->Size(), 7);
  }
  // Three calls per round: all miss in the first and all hit in the second. This has to be checked
  // before the missing file below adds another miss.
  EXPECT_EQ(cache->Misses(), 3);
  EXPECT_EQ(cache->Hits(), 3);

  auto [_, missing] = cache->Read("/page/nothing.md");
  EXPECT_TRUE(IsNotFound(missing)) << missing.Message();

  dav.Remove("page/cover.png");
  // Each kind of entry has its own pass: the first drops the body of the removed file, the second
  // rewrites the folder's listing.
  cache->revalidateRead();
  cache->revalidateReadDir();
  // Asks the server directly, because a Read through the cache would go to the store and hide
  // whether the pass had done its work.
  EXPECT_EQ(redis.Cli({"EXISTS", "webdav:read:/page/cover.png"}), "0");
  auto [listing, err] = UnmarshalFiles(redis.Cli({"GET", "webdav:readdir:/page/"}));
  ASSERT_FALSE(err);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Path(), "/page/index.md");
}

// Fills listings and bodies, changes the site behind the cache's back, then runs a single watch
// pass and measures its cost in store calls.
TEST(CacheOverWebDav, OneWatchPassSeesEditsAdditionsAndRemovals) {
  testsupport::WebDavServer dav;
  testsupport::RedisServer redis;
  dav.Put("page/index.md", "# Page\n");
  dav.Put("page/old.md", "# Old\n");
  dav.Put("gone/index.md", "# Gone\n");
  auto counted = std::make_shared<StoreStats>();
  // The counter sits beneath the cache, so it sees only the calls the cache could not answer
  // itself.
  auto store = NewCountingStore(
      NewWebDavStore(std::make_shared<platform::webdav::Client>(
          platform::webdav::Client::Config{dav.endpoint(), dav.user(), dav.password(), ""})),
      counted);
  auto cache = NewCachedClient(store, dial(redis.addr()), ContentCacheOptions(5h, 5h));
  for (const char* folder : {"/", "/page", "/gone"}) ASSERT_TRUE(cache->ReadDir(folder).ok());
  for (const char* file : {"/page/index.md", "/page/old.md", "/gone/index.md"}) {
    ASSERT_TRUE(cache->Read(file).ok()) << file;
  }

  dav.Put("page/index.md", "# Page, edited\n");
  dav.Remove("page/old.md");
  dav.Put("page/added.md", "# Added\n");
  dav.Remove("gone");
  dav.Put("new/index.md", "# New\n");
  // Baselines are taken after the filling calls, so the differences below belong to the watch pass
  // alone.
  const uint64_t listings = counted->Calls(StoreStats::Op::ReadDir);
  const uint64_t reads = counted->Calls(StoreStats::Op::Read);
  cache->watch();

  EXPECT_EQ(counted->Calls(StoreStats::Op::ReadDir) - listings, 3u);
  // Of the three cached bodies only /page/index.md was edited and still exists, so one body is
  // fetched. The new files are not read.
  EXPECT_EQ(counted->Calls(StoreStats::Op::Read) - reads, 1u);
  // Sorted so that the comparison does not depend on listing order. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto names = [&](const std::string& folder) {
    auto [entries, err] = cache->ReadDir(folder);
    EXPECT_FALSE(err) << folder;
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->Name());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("/"), (std::vector<std::string>{"new", "page"}));
  EXPECT_EQ(names("/page"), (std::vector<std::string>{"added.md", "index.md"}));
  EXPECT_EQ(cache->Read("/page/index.md").value(), "# Page, edited\n");
  EXPECT_TRUE(IsNotFound(cache->Read("/page/old.md").error()));
  EXPECT_TRUE(IsNotFound(cache->ReadDir("/gone").error()));
  // One read by the watch plus one for /page/old.md makes two; the edited page just above added
  // none.
  EXPECT_EQ(counted->Calls(StoreStats::Op::Read) - reads, 2u)
      << "the edit came from the watch, the removed file's answer from the store";
}

}  // namespace
}  // namespace morgenfeld::filesystem::testing
