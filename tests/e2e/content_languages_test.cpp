// Content mode over real sockets, against real Redis and Apache WebDAV holding a site of its own:
// a page written in English only links to no German translation, and the German home page leaves
// it out without logging a fault, also once the store's answers come from the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;

constexpr const char* kOrigin = "https://www.example.org";

TEST(ContentLanguages, AnEnglishOnlyPageLinksNoGermanPageAndIsNoFaultAtHome) {
  SiteOptions options;
  options.sampleContent = false;
  options.env = {{"SITE_MODE", "content"}, {"SITE_ORIGIN", kOrigin}};
  SiteStack site(options);
  site.webdav().Put("nurenglisch/index.en.md", "# Only English\n\nHello.\n");
  site.webdav().Put("beide/index.md", "# Beide\n\nFür alle.\n");

  ts::HttpResponse page = site.Get("/en/nurenglisch");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string head = page.body.substr(0, page.body.find("</head>"));
  const std::string self = std::string(kOrigin) + "/en/nurenglisch";
  EXPECT_NE(head.find(R"(<link rel="alternate" hreflang="en" href=")" + self + R"(">)"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find(R"(<link rel="alternate" hreflang="x-default" href=")" + self + R"(">)"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find(R"(hreflang="de")"), std::string::npos) << head;
  EXPECT_NE(page.body.find(R"(<a href="/de/" hreflang="de")"), std::string::npos);
  EXPECT_EQ(site.Get("/de/nurenglisch").status, 404);

  // Twice: the second time the folder listings come from the cache.
  for (int round = 0; round < 2; ++round) {
    ts::HttpResponse home = site.Get("/de/");
    ASSERT_EQ(home.status, 200) << round;
    EXPECT_NE(home.body.find(R"(href="/de/beide")"), std::string::npos) << round;
    EXPECT_EQ(home.body.find("nurenglisch"), std::string::npos) << round;
  }
  for (const std::string& line : site.LogLines()) {
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
