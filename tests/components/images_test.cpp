/*
 * Checks how image paths become identifiers and back, and how the service answers such an
 * identifier. A path is deflated and written in URL-safe base64; the tests repeat these steps with
 * the codec functions to have something independent to compare with. The service first turns the
 * identifier into a path, then asks the store for the file's information, and reads the content
 * only if that names an image. The store double counts calls, so each test can see how far a
 * request got.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/platform/codec/base64.h"
#include "internal/platform/codec/deflate.h"

namespace morgenfeld::images {
namespace {

namespace errors = platform::errors;
using filesystem::File;
using filesystem::InfoPtr;
using platform::context::Context;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the test goes on with whatever identifier came back.
std::string MustUID(std::string_view path) {
  auto [uid, err] = UIDFromPath(path);
  EXPECT_FALSE(err) << err.Message();
  return uid;
}

std::vector<std::string> GeneratedPaths() {
  std::vector<std::string> paths = {
      "",
      " ",
      "/a page/cover image.png",
      "/Über uns/Straße – ñ 日本語 🙂.jpg",
      std::string(10000, 'x'),
      "/a/../b",
      std::string("\0\xff\x80/", 4),
  };
  // A fixed seed gives the same 2000 paths in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 299 and the bytes take all values, so zeros and invalid UTF-8 occur.
    // An identifier has to carry them unchanged.
    std::string bytes(rng() % 300, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    paths.push_back(std::move(bytes));
  }
  return paths;
}

TEST(ImageUID, RoundTripsAnyPathInTheURLSafeAlphabet) {
  for (const auto& path : GeneratedPaths()) {
    std::string uid = MustUID(path);
    // The equals sign is not in this list, so the check also demands identifiers without padding.
    EXPECT_EQ(
        uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << uid;
    auto [back, err] = PathFromUID(uid);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(back, path);
  }
}

TEST(ImageUID, AnswersARepeatedPathWithTheIdentifierItsBytesGive) {
  // More paths than a thread remembers, three times over, so that remembered, forgotten and new
  // ones all come up.
  const std::vector<std::string> paths = GeneratedPaths();
  for (int round = 0; round < 3; ++round) {
    for (const auto& path : paths) {
      // Computed afresh with the codec each time, so a remembered identifier that belongs to
      // another path would show as a difference.
      auto [compressed, err] = platform::codec::Deflate(path);
      ASSERT_FALSE(err);
      ASSERT_EQ(MustUID(path), platform::codec::EncodeBase64URL(compressed)) << path.size();
    }
  }
}

// A store double that counts its calls, so a test can see that the store was never asked.
class FakeStore final : public fileSystem {
 public:
  // Information and error are set apart from each other, so an entry can have Stat give both at
  // once, or let Stat succeed and Read fail.
  struct Entry {
    InfoPtr info;
    Error statErr;
    std::string content;
    Error readErr;
  };

  // A readErr wins over the content. The call is counted in each case, also for an unknown path.
  Result<std::string> Read(const std::string& path) const override {
    ++reads;
    auto it = entries.find(path);
    if (it == entries.end()) return errors::New("ReadStream " + path + ": 404");
    if (it->second.readErr) return it->second.readErr;
    return it->second.content;
  }
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override {
    ++stats;
    auto it = entries.find(path);
    if (it == entries.end()) return {nullptr, storeMissing};
    return {it->second.info, it->second.statErr};
  }

  std::map<std::string, Entry> entries;
  // One error object for all missing paths, so a test can ask whether this very error came through
  // the service.
  Error storeMissing = errors::New(errors::Code::kNotFound, "PROPFIND /missing: 404");
  // Plain integers suffice here: these tests call the store from a single thread.
  mutable int reads = 0;
  mutable int stats = 0;
};

// Name and size are the same for all files, whatever their content; only the content type and the
// path differ between entries.
InfoPtr FileOf(std::string path, std::string contentType) {
  return std::make_shared<File>("f", 3, 0664, platform::codec::Epoch(), false,
                                std::move(contentType), std::move(path));
}

// Information without a content type, as a store that only knows BasicFileInfo gives it.
class BareInfo final : public filesystem::BasicFileInfo {
 public:
  bool IsDir() const override { return false; }
  platform::codec::Time ModTime() const override { return {}; }
  uint32_t Mode() const override { return 0664; }
  // The ending looks like an image's, but the service has to go by the content type, which this
  // class does not offer.
  std::string Name() const override { return "bare.png"; }
  int64_t Size() const override { return 0; }
};

TEST(ImageService, RefusesIdentifiersItCannotReadWithoutAskingTheStore) {
  std::string valid = MustUID("/p/cover.png");
  // The raw stream is needed below to cut off its last two bytes before encoding, which keeps the
  // base64 valid and breaks only the stream.
  auto [compressed, err] = platform::codec::Deflate("/p/cover.png");
  ASSERT_FALSE(err);
  struct Case {
    std::string name;
    std::string uid;
  };
  // The first rows fail as base64, the next ones as a compressed stream and the rest as a path.
  // "AAAAA" has one character beyond a group of four, and its 6 bits are too few for a byte. The
  // long row packs 1,048,576 equal bytes into a short identifier.
  const Case cases[] = {
      {"padding", platform::codec::EncodeBase64("/p/cover.png!")},
      {"plus sign", "+" + valid.substr(1)},
      {"slash", valid.substr(0, 2) + "/" + valid.substr(3)},
      {"impossible length", "AAAAA"},
      {"empty", ""},
      {"truncated stream",
       platform::codec::EncodeBase64URL(compressed.substr(0, compressed.size() - 2))},
      {"corrupt stream", platform::codec::EncodeBase64URL("\xff\xfe\xfd\xfc")},
      {"inflates beyond any path", MustUID(std::string(1 << 20, 'a'))},
      {"parent segment", MustUID("/p/../../etc/passwd")},
      {"leading parent", MustUID("../x.png")},
      {"lone parent", MustUID("..")},
      {"trailing parent", MustUID("/p/..")},
      // Other spellings of a store path, each of which would be a cache entry of its own.
      {"no leading slash", MustUID("p/cover.png")},
      {"two leading slashes", MustUID("//p/cover.png")},
      {"empty segment", MustUID("/p//cover.png")},
      {"dot segment", MustUID("/p/./cover.png")},
      {"trailing slash", MustUID("/p/cover.png/")},
      {"root alone", MustUID("/")},
  };
  auto store = std::make_shared<FakeStore>();
  Service service = New(store);
  for (const auto& c : cases) {
    auto [image, getErr] = service.GetImage(Context::Background(), c.uid);
    ASSERT_TRUE(getErr) << c.name;
    EXPECT_TRUE(errors::IsInvalidInput(getErr)) << c.name;
    EXPECT_TRUE(getErr.Message().starts_with("could not get path: ")) << getErr.Message();
    EXPECT_TRUE(getErr.Unwrap()) << c.name;  // the reading error is kept
    // The outer message is the fixed prefix plus the inner message, with nothing else added.
    EXPECT_EQ(getErr.Message(), "could not get path: " + getErr.Unwrap().Message());
    EXPECT_EQ(image.bytes, "");
    EXPECT_EQ(image.contentType, "") << c.name;
  }
  // Checked once after all rows: a single call by any of them would make the sum positive.
  EXPECT_EQ(store->stats + store->reads, 0);
}

TEST(ImageService, AnswersByTheStoresFileInformation) {
  auto store = std::make_shared<FakeStore>();
  const Error readFailure = errors::New("ReadStream /p/broken.png: 500");
  store->entries = {
      {"/p/cover.png", {FileOf("/p/cover.png", "image/png"), {}, "\x89PNG\0", {}}},
      {"/p/empty.gif", {FileOf("/p/empty.gif", "image/gif"), {}, "", {}}},
      {"/p/odd", {FileOf("/p/odd", "imagery"), {}, "odd", {}}},
      {"/p/a..b.jpg", {FileOf("/p/a..b.jpg", "image/jpeg"), {}, "dots", {}}},
      {"/p/index.md", {FileOf("/p/index.md", "text/markdown"), {}, "# Title", {}}},
      {"/p/bare.png", {std::make_shared<BareInfo>(), {}, "bare", {}}},
      {"/p/half.png",
       {FileOf("/p/half.png", "image/png"), errors::New("PROPFIND /p/half.png: 500"), "", {}}},
      {"/p/broken.png", {FileOf("/p/broken.png", "image/png"), {}, "", readFailure}},
  };
  struct Case {
    std::string path;
    std::string bytes;
    std::string contentType;
    std::string err;  // empty: success
    errors::Code code;
    int reads;
  };
  using enum errors::Code;
  // The content type comes only with the bytes; a file that is no image, or that the store does
  // not have, is not found, and any other failure is the service's.
  const Case cases[] = {
      {"/p/cover.png", std::string("\x89PNG\0", 5), "image/png", "", kOk, 1},
      {"/p/empty.gif", "", "image/gif", "", kOk, 1},
      {"/p/odd", "odd", "imagery", "", kOk, 1},
      {"/p/a..b.jpg", "dots", "image/jpeg", "", kOk, 1},
      {"/p/index.md", "", "", "not an image", kNotFound, 0},
      {"/p/bare.png", "", "", "not an image", kNotFound, 0},
      {"/p/missing.png", "", "", "image file info could not be fetched", kNotFound, 0},
      {"/p/half.png", "", "", "image file info could not be fetched", kInternal, 0},
      {"/p/broken.png", "", "", "image file could not be fetched", kInternal, 1},
  };
  // The list above gives this content as a C string, which ends at its zero byte after 4 bytes.
  // With the length stated, all 5 are stored, and the row shows that a zero byte does not cut the
  // answer short.
  store->entries["/p/cover.png"].content = std::string("\x89PNG\0", 5);
  Service service = New(store);
  for (const auto& c : cases) {
    // Set back for each row, so the count compared below is that of one request.
    store->reads = 0;
    auto [image, err] = service.GetImage(Context::Background(), MustUID(c.path));
    // A successful row compares an empty message and kOk, so success and failure share these
    // checks.
    EXPECT_EQ(err.Message(), c.err) << c.path;
    EXPECT_EQ(err.code(), c.code) << c.path;
    EXPECT_EQ(image.contentType, c.contentType) << c.path;
    EXPECT_EQ(image.bytes, c.bytes) << c.path;
    EXPECT_EQ(store->reads, c.reads) << c.path;
  }
}

TEST(ImageService, KeepsNoStoreErrorAndMarksNonImagesByIdentity) {
  auto store = std::make_shared<FakeStore>();
  store->entries["/p/index.md"] = {FileOf("/p/index.md", "text/markdown"), {}, "# T", {}};
  Service service = New(store);
  auto [notImage, notImageErr] = service.GetImage(Context::Background(), MustUID("/p/index.md"));
  // Compared by identity and not by message, so callers can tell a file that is no image from one
  // that is missing, though both are not found.
  EXPECT_TRUE(errors::Is(notImageErr, ErrNotAnImage));
  // Only that the file is missing comes through: the store's error stays with the store.
  auto [missing, missingErr] = service.GetImage(Context::Background(), MustUID("/missing"));
  EXPECT_FALSE(errors::Is(missingErr, store->storeMissing));
  // Only the code is carried over, so no detail of the store can be reached through the service's
  // error.
  EXPECT_FALSE(missingErr.Unwrap());
  EXPECT_TRUE(errors::IsNotFound(missingErr));
}

}  // namespace
}  // namespace morgenfeld::images
