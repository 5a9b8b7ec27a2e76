/*
 * Runs the page and image services against a real WebDAV server instead of the in-memory store, so
 * that listing, lookup and reading pass through the actual client. The suite's set-up starts one
 * server, fills it with a small site and connects a store; the tests then share both through
 * static members. Files added to the site therefore affect the expectations of several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/filesystem/webdavstore.h"
#include "internal/platform/log/log.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::page {
namespace {

namespace errors = platform::errors;
namespace mlog = platform::log;
using platform::context::Context;
using ::testing::UnorderedElementsAre;

const std::string kPlaceholderOrigin = "https://picsum.photos";

// One Apache WebDAV server with a small site for the whole suite.
class PageOverWebDav : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dav = new testsupport::WebDavServer();
    dav->Put("garden/index.md", "# Garten\n\nText.\n");
    dav->Put("garden/index.en.md", "Intro\n## Sub\n# Garden\n");
    // The length is given because the data holds a zero byte, at which a plain literal would end:
    // three bytes, the zero and "jpeg" make 8.
    dav->Put("garden/cover.jpg", std::string("\xff\xd8\xff\0jpeg", 8));
    // The blanks after the number sign may span lines, so the title is found on the line below it.
    // The match ends at the newline, which leaves two spaces and the carriage return in the title.
    dav->Put("crlf/text.md", "## Sub\r\n#\r\n  Spaced Title  \r\nbody\r\n");
    dav->Put("untitled/index.md", "No heading at all.\n");
    dav->Mkdir("empty");
    dav->Put(".hidden/index.md", "# Hidden\n");
    dav->Put("_draft/index.md", "# Draft\n");
    dav->Put("readme.md", "# Not a folder\n");
    auto client = std::make_shared<const platform::webdav::Client>(
        platform::webdav::Client::Config{dav->endpoint(), dav->user(), dav->password(), ""});
    store = filesystem::NewWebDavStore(client);
  }
  static void TearDownTestSuite() {
    // The store is let go before the server it talks to is deleted.
    store.reset();
    delete dav;
    dav = nullptr;
  }

  static Context In(const std::string& language) {
    return Context::Background().WithValue(translate::contextKey{"language"}, language);
  }

  static testsupport::WebDavServer* dav;
  static std::shared_ptr<filesystem::WebDavStore> store;
};

testsupport::WebDavServer* PageOverWebDav::dav = nullptr;
std::shared_ptr<filesystem::WebDavStore> PageOverWebDav::store;

// The server's listing order is not fixed, hence the unordered comparisons. Neither .hidden nor
// _draft may appear, be it as a page or as an error.
TEST_F(PageOverWebDav, ListsThePageFoldersOfTheStore) {
  std::vector<std::string> errorLines;
  mlog::SetSink([&errorLines](std::string_view line) {
    if (line.find(" ERROR could not open path ") != std::string_view::npos) {
      errorLines.emplace_back(line);
    }
  });
  auto [en, err] = New(store, kPlaceholderOrigin).GetPages(In("en"));
  // The sink refers to the local errorLines, so it is removed before an assertion can end the
  // test.
  mlog::SetSink({});

  ASSERT_FALSE(err) << err.Message();
  const std::string cover = images::UIDFromPath("/garden/cover.jpg").value();
  std::vector<std::string> seen;
  for (const auto& p : en) seen.push_back(p.UID + "|" + p.Title + "|" + p.CoverImageUID);
  EXPECT_THAT(seen, UnorderedElementsAre("garden|Garden|" + cover, "crlf|Spaced Title  \r|"));
  EXPECT_THAT(errorLines,
              UnorderedElementsAre(::testing::HasSubstr(" path=readme.md err="),
                                   ::testing::HasSubstr(" path=empty err=\"no content file\""),
                                   ::testing::HasSubstr(" path=untitled err=\"mal formed input")));

  // The garden has no German file, only index.md and index.en.md, so the plain file is used and
  // gives "Garten".
  auto [de, deErr] = New(store, kPlaceholderOrigin).GetPages(In("de"));
  ASSERT_FALSE(deErr);
  std::vector<std::string> titles;
  for (const auto& p : de) titles.push_back(p.Title);
  EXPECT_THAT(titles, UnorderedElementsAre("Garten", "Spaced Title  \r"));
}

// A folder that exists still yields the placeholder title, and a missing one yields the
// placeholder content beside ErrNotFound.
TEST_F(PageOverWebDav, LooksUpOnePageFolder) {
  Service service = New(store, kPlaceholderOrigin);
  auto [found, err] = service.GetPage(In("de"), "garden");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(found.UID, "garden");
  EXPECT_EQ(found.Title, "This is my page Title");

  auto [missing, missingErr] = service.GetPage(In("de"), "no-such-page");
  EXPECT_EQ(missingErr, ErrNotFound);
  EXPECT_TRUE(platform::errors::IsNotFound(missingErr));
  EXPECT_EQ(missing.UID, "no-such-page");
  EXPECT_EQ(missing.Content, PlaceholderContent(kPlaceholderOrigin));
}

TEST_F(PageOverWebDav, ServesCoverImagesByTheirIdentifier) {
  images::Service service = images::New(store);
  const Context ctx = Context::Background();
  auto [cover, err] = service.GetImage(ctx, images::UIDFromPath("/garden/cover.jpg").value());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(cover.contentType, "image/jpeg");
  // Compared with its full length, so a body cut off at the zero byte would fail.
  EXPECT_EQ(cover.bytes, std::string("\xff\xd8\xff\0jpeg", 8));

  // This file does exist; it is refused for its type, with an error distinct from the one for a
  // missing file.
  auto [md, mdErr] = service.GetImage(ctx, images::UIDFromPath("/garden/index.md").value());
  EXPECT_EQ(mdErr, images::ErrNotAnImage);

  // The store's 404 comes through as the code, not as the store's error.
  auto [gone, goneErr] = service.GetImage(ctx, images::UIDFromPath("/garden/gone.png").value());
  EXPECT_EQ(goneErr.Message(), "image file info could not be fetched");
  EXPECT_TRUE(platform::errors::IsNotFound(goneErr));
}

}  // namespace
}  // namespace morgenfeld::page
