// Content mode's publishing rules over the real binary, a real WebDAV store and a real Redis: a
// page scheduled a few seconds ahead appears by itself when its time comes, and a draft stays
// unpublished with its image.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "internal/components/images/images.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// `ahead` from now in RFC 3339, UTC, to the second.
std::string Ahead(std::chrono::seconds ahead) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ImageAddress(const std::string& folder) {
  return "/de/images/" + images::UIDFromPath("/" + folder + "/bild.png").value();
}

TEST(ContentPublishing, AScheduledPageAppearsByItselfAndADraftStaysHidden) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}};
  SiteStack site(options);
  const std::string png = images::testing::PNG(8, 8);
  site.webdav().Put("spaeter/index.md",
                    "---\npublishDate: " + Ahead(6s) + "\n---\n# Später\n\nBald da.\n");
  site.webdav().Put("spaeter/bild.png", png);
  site.webdav().Put("entwurf/index.md", "---\ndraft: true\n---\n# Entwurf\n\nGeheim.\n");
  site.webdav().Put("entwurf/bild.png", png);

  EXPECT_EQ(site.Get("/de/spaeter").status, 404) << site.Log();
  EXPECT_EQ(site.Get("/de/").body.find("/de/spaeter"), std::string::npos);
  EXPECT_EQ(site.Get("/feed.xml").body.find("/de/spaeter"), std::string::npos);
  EXPECT_EQ(site.Get(ImageAddress("spaeter")).status, 404);
  const ts::HttpResponse draft = site.Get("/de/entwurf");
  EXPECT_EQ(draft.status, 404);
  EXPECT_EQ(draft.body.find("Geheim"), std::string::npos);
  EXPECT_EQ(site.Get(ImageAddress("entwurf")).status, 404);

  // No edit and no restart: the clock alone publishes the page and its image.
  EXPECT_TRUE(ts::Eventually([&] { return site.Get("/de/spaeter").status == 200; }, 15s))
      << site.Log();
  EXPECT_NE(site.Get("/de/spaeter").body.find("Bald da."), std::string::npos);
  EXPECT_EQ(site.Get(ImageAddress("spaeter")).status, 200);
  EXPECT_NE(site.Get("/de/").body.find(R"(href="/de/spaeter")"), std::string::npos);
  EXPECT_NE(site.Get("/feed.xml").body.find("/de/spaeter"), std::string::npos);
  for (const char* path : {"/de/", "/feed.xml", "/sitemap.xml"}) {
    EXPECT_EQ(site.Get(path).body.find("entwurf"), std::string::npos) << path;
  }
  EXPECT_EQ(site.Get("/de/entwurf").status, 404);
  EXPECT_EQ(site.Get(ImageAddress("entwurf")).status, 404);
}

}  // namespace
}  // namespace morgenfeld::e2e
