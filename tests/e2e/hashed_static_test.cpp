// The built-in files at their content-hashed addresses, as the binary answers them over real
// sockets: the plain answer's bytes and tags, cached for a year, and no start-up line of their own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/binary.h"
#include "tests/support/http_client.h"
#include "web/resource.h"

namespace {

namespace ts = morgenfeld::testsupport;
using morgenfeld::e2e::Binary;
using morgenfeld::web::HashedAddress;

// 31536000 seconds is 365 days. "immutable" tells a browser not to revalidate even on reload,
// which suits an address that changes with its content.
const char* const kImmutable = "public, max-age=31536000, immutable";

// One server serves all tests here, so its log also gathers what the requests of other tests leave
// in it.
class HashedStatic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<Binary>();
    ASSERT_TRUE(server->WaitReady()) << server->Log();
  }
  static void TearDownTestSuite() { server.reset(); }

  static ts::HttpResponse Get(const std::string& target, const std::vector<std::string>& lines = {},
                              const std::string& method = "GET") {
    return ts::Request(server->port(), method, target, lines);
  }

  static inline std::unique_ptr<Binary> server;
};

TEST_F(HashedStatic, AnswerThePlainBytesAndTagsCachedForAYear) {
  // The style sheet's hashed form names the hashed fonts (tests/web/hashed_test.cpp).
  for (std::string plain :
       {"/js/htmx.min.js", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2", "/robots.txt"}) {
    std::string hashed(HashedAddress(plain));
    // If both addresses were the same, the comparisons below would check the plain answer against
    // itself.
    ASSERT_NE(hashed, plain);
    // Each file is fetched under both addresses with the same lines, so whichever coding the
    // server picks, the two answers must agree in it.
    for (std::vector<std::string> lines :
         {std::vector<std::string>{}, {"Accept-Encoding: br"}, {"Accept-Encoding: gzip"}}) {
      ts::HttpResponse want = Get(plain, lines);
      ts::HttpResponse got = Get(hashed, lines);
      ASSERT_EQ(got.status, 200) << hashed;
      EXPECT_TRUE(got.body == want.body) << hashed;
      for (const char* f : {"Content-Type", "Content-Encoding", "Etag", "Content-Length"}) {
        EXPECT_EQ(got.Header(f), want.Header(f)) << hashed << " " << f;
      }
      EXPECT_EQ(got.Header("Cache-Control"), kImmutable) << hashed;
      // Narrower than the Vary of the plain address, which also lists HX-Request and
      // Accept-Language.
      EXPECT_EQ(got.Header("Vary"), "Accept-Encoding") << hashed;
      // The plain address keeps its one-day header.
      EXPECT_EQ(want.Header("Cache-Control"), "public, max-age=86400") << plain;

      // The Accept-Encoding line is kept, because the tag belongs to one form and would not match
      // if another were chosen.
      std::vector<std::string> conditional = lines;
      conditional.push_back("If-None-Match: " + got.Header("Etag"));
      ts::HttpResponse again = Get(hashed, conditional);
      EXPECT_EQ(again.status, 304) << hashed;
      EXPECT_EQ(again.Header("Cache-Control"), kImmutable) << hashed;
    }
    ts::HttpResponse head = Get(hashed, {}, "HEAD");
    EXPECT_EQ(head.status, 200) << hashed;
  }
}

TEST_F(HashedStatic, PreloadExtensionAnswersOnlyAtItsHashedAddress) {
  std::ifstream in(std::string(MORGENFELD_SOURCE_DIR) + "/web/hashed/js/preload.min.js",
                   std::ios::binary);
  std::string committed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that cannot be opened also reads as empty, so this stops the test before it compares
  // against nothing.
  ASSERT_FALSE(committed.empty());
  ts::HttpResponse got = Get(std::string(HashedAddress("/js/preload.min.js")));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == committed);
  EXPECT_EQ(got.Header("Cache-Control"), kImmutable);
  // The plain address is none of the built-in set's (the site's language layer redirects it).
  ts::HttpResponse plain = Get("/js/preload.min.js");
  EXPECT_NE(plain.status, 200);
  // Checked besides the status, so that the script cannot arrive under some other status either.
  EXPECT_FALSE(plain.body == committed);
}

TEST_F(HashedStatic, StartUpLogNamesNoHashedAddress) {
  std::string startup;
  for (const std::string& line : server->LogLines()) {
    startup += line + "\n";
    // Only lines up to and including this one count as start-up. Later ones may stem from requests
    // of other tests, which do use hashed addresses.
    if (line.find("Server started") != std::string::npos) break;
  }
  // Shows that the collected text really holds the registration lines; on an empty log the search
  // for hashed addresses would pass without proving anything.
  ASSERT_NE(startup.find("registering file path=/css/output.css"), std::string::npos) << startup;
  for (const std::string& route : morgenfeld::web::HashedAddresses()) {
    EXPECT_EQ(startup.find(route), std::string::npos) << route;
  }
}

}  // namespace
