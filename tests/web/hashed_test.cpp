// The content-hashed addresses of the built-in files: how they are named, that each answers what
// its plain address answers, and that the preload extension is the pinned release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/recording_writer.h"
#include "web/resource.h"

namespace {

namespace http = morgenfeld::platform::http;
using morgenfeld::testing::RecordingWriter;
using morgenfeld::web::HashedAddress;
using morgenfeld::web::HashedAddresses;
using morgenfeld::web::HashedFiles;
using morgenfeld::web::StaticFiles;

std::string readSource(const std::string& relative) {
  std::filesystem::path path = std::filesystem::path(MORGENFELD_SOURCE_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex8OfSha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) out += {kHex[d[i] >> 4], kHex[d[i] & 0xf]};
  return out;
}

std::string sha384Base64(std::string_view bytes) {
  unsigned char d[SHA384_DIGEST_LENGTH];
  SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out(4 * ((sizeof d + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d);
  out.resize(n);
  return out;
}

RecordingWriter serve(const http::Handler& h, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  http::Request r;
  r.method = "GET";
  r.proto = "HTTP/1.1";
  r.url->path = path;
  r.target = path;
  for (const auto& [k, v] : fields) r.header.Add(k, v);
  RecordingWriter w;
  h(w, r);
  return w;
}

// Every plain address with the file the build reads it from.
struct Source {
  std::string plain;
  std::string file;  // below the source tree; empty for the robots file, written by CMake
  // The hashed address answers the plain bytes with the fonts' addresses hashed (the sheet).
  bool fontsHashed = false;
};
const std::vector<Source> kSources = {
    {"/css/input.css", "web/static/css/input.css"},
    {"/css/output.css", "web/static/css/output.css"},
    {"/css/content.css", "web/hashed/css/content.css", true},
    {"/favicon.png", "web/static/favicon.png"},
    {"/fonts/Outfit-Latin-Variable.woff2", "web/static/fonts/Outfit-Latin-Variable.woff2"},
    {"/fonts/Outfit-LatinExt-Variable.woff2", "web/static/fonts/Outfit-LatinExt-Variable.woff2"},
    {"/js/htmx.min.js", "web/static/js/htmx.min.js"},
    {"/js/preload.min.js", "web/hashed/js/preload.min.js"},
    {"/robots.txt", ""},
};

TEST(HashedAddress, CarriesEightHexOfTheSha256BeforeTheExtension) {
  const re2::RE2 shape(R"((/.+)\.([0-9a-f]{8})(\.[a-z0-9]+))");
  for (const Source& s : kSources) {
    std::string hashed(HashedAddress(s.plain));
    std::string stem, hash, ext;
    ASSERT_TRUE(re2::RE2::FullMatch(hashed, shape, &stem, &hash, &ext)) << hashed;
    EXPECT_EQ(stem + ext, s.plain);
    std::string bytes = s.file.empty() ? serve(StaticFiles(), s.plain).body() : readSource(s.file);
    if (s.fontsHashed) bytes = serve(HashedFiles(), hashed).body();
    EXPECT_EQ(hash, hex8OfSha256(bytes)) << s.plain;
  }
}

TEST(HashedAddress, IsThePlainAddressForWhatIsNoBuiltInFile) {
  for (std::string_view p : {"/", "", "/css/", "/css/missing.css", "/css/output.css/",
                             "css/output.css", "/js/preload.min.js?x", "/de/"}) {
    EXPECT_EQ(HashedAddress(p), p);
  }
  // A hashed address is no plain one.
  std::string hashed(HashedAddress("/css/output.css"));
  EXPECT_EQ(HashedAddress(hashed), hashed);
}

TEST(HashedAddress, ListsOneRoutePerFileInByteOrder) {
  std::vector<std::string> routes = HashedAddresses();
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  for (const Source& s : kSources) {
    EXPECT_THAT(routes, ::testing::Contains(std::string(HashedAddress(s.plain)))) << s.plain;
  }
  // Every listed route is a hashed address of a file that answers.
  http::Handler hashed = HashedFiles();
  for (const std::string& route : routes) {
    EXPECT_EQ(serve(hashed, route).status(), 200) << route;
  }
}

// A hashed address answers exactly what the plain one does, in each coding: bytes, type, tag,
// coding; a range too.
TEST(HashedFiles, AnswerAsThePlainAddressInEveryCoding) {
  http::Handler plain = StaticFiles();
  http::Handler hashed = HashedFiles();
  const std::vector<std::vector<std::pair<std::string, std::string>>> requests = {
      {},
      {{"Accept-Encoding", "br"}},
      {{"Accept-Encoding", "gzip"}},
      {{"Accept-Encoding", "br, gzip"}, {"Range", "bytes=0-9"}},
  };
  for (const Source& s : kSources) {
    // Answered at its hashed address alone, or in a form of its own there.
    if (s.plain == "/js/preload.min.js" || s.fontsHashed) continue;
    std::string address(HashedAddress(s.plain));
    for (const auto& fields : requests) {
      RecordingWriter want = serve(plain, s.plain, fields);
      RecordingWriter got = serve(hashed, address, fields);
      EXPECT_EQ(got.status(), want.status()) << address;
      EXPECT_TRUE(got.body() == want.body()) << address;
      for (const char* f : {"Content-Type", "Content-Encoding", "Etag", "Content-Range"}) {
        EXPECT_EQ(got.headers().Get(f), want.headers().Get(f)) << address << " " << f;
      }
    }
    // A client holding the tag gets 304.
    RecordingWriter first = serve(hashed, address);
    RecordingWriter again =
        serve(hashed, address, {{"If-None-Match", first.headers().Get("Etag")}});
    EXPECT_EQ(again.status(), 304) << address;
  }
}

// A file server that has answered before answers as a fresh one, whatever fields the layers
// around it set ahead of it this time and whatever the request asks for.
TEST(StaticFiles, AnswerAsAFreshServerWhateverWasAnsweredBefore) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields preset;
    Fields request;
  };
  const std::vector<Case> cases = {
      {{{"Cache-Control", "public, max-age=86400"}}, {}},
      {{{"Cache-Control", "public, max-age=86400"}}, {{"Accept-Encoding", "br"}}},
      {{{"Cache-Control", "no-store"}, {"Vary", "Accept-Encoding"}}, {}},
      {{}, {{"Accept-Encoding", "gzip"}}},
      {{{"Cache-Control", "public, max-age=86400"}}, {{"If-None-Match", "\"other\""}}},
      {{{"Cache-Control", "public, max-age=86400"}}, {{"Range", "bytes=0-9"}}},
  };
  const http::Handler shared = StaticFiles();
  auto answer = [](const http::Handler& h, const std::string& method, const Case& c) {
    http::Request r;
    r.method = method;
    r.url->path = "/css/output.css";
    for (const auto& [k, v] : c.request) r.header.Add(k, v);
    RecordingWriter w;
    for (const auto& [k, v] : c.preset) w.header().Add(k, v);
    h(w, r);
    return w;
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method + " " + std::to_string(&c - cases.data()));
        RecordingWriter want = answer(StaticFiles(), method, c);
        RecordingWriter got = answer(shared, method, c);
        EXPECT_EQ(got.status(), want.status());
        EXPECT_EQ(got.headers().Fields(), want.headers().Fields());
        EXPECT_TRUE(got.body() == want.body());
      }
    }
  }
}

// The sheet content mode links names each font at its hashed address, so that the fonts are
// cached for good with it; apart from those addresses it is the sheet the build made, which names
// the plain ones as the plain sheet of the placeholder layout does.
TEST(HashedFiles, StyleSheetNamesTheFontsAtTheirHashedAddresses) {
  const std::string plain = readSource("web/hashed/css/content.css");
  RecordingWriter got = serve(HashedFiles(), std::string(HashedAddress("/css/content.css")));
  ASSERT_EQ(got.status(), 200);
  std::string sheet = got.body();
  for (std::string font :
       {"/fonts/Outfit-Latin-Variable.woff2", "/fonts/Outfit-LatinExt-Variable.woff2"}) {
    const std::string hashed(HashedAddress(font));
    const std::string named = "url(.." + hashed + ")";
    EXPECT_THAT(plain, ::testing::HasSubstr("url(.." + font + ")"));
    ASSERT_THAT(sheet, ::testing::HasSubstr(named)) << font;
    EXPECT_EQ(serve(HashedFiles(), hashed).status(), 200) << hashed;
    sheet.replace(sheet.find(named), named.size(), "url(.." + font + ")");
  }
  EXPECT_TRUE(sheet == plain);
  RecordingWriter br = serve(HashedFiles(), std::string(HashedAddress("/css/content.css")),
                             {{"Accept-Encoding", "br"}});
  EXPECT_EQ(br.headers().Get("Content-Encoding"), "br");
}

TEST(HashedFiles, AnswerNothingButTheHashedFiles) {
  http::Handler hashed = HashedFiles();
  for (std::string p : {"/", "/css", "/css/", "/js/", "/css/output.css", "/robots.txt",
                        "/js/preload.min.js", "/css/output.00000000.css"}) {
    RecordingWriter w = serve(hashed, p);
    EXPECT_EQ(w.status(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
}

// The extension is the pinned npm release the placeholder layout loads from the CDN with an
// integrity digest: the bytes we serve must have that digest, and must be the committed file.
TEST(HashedFiles, PreloadExtensionIsTheReleaseTheLayoutPins) {
  std::string layout = readSource("web/layouts/base.cpp");
  std::string digest;
  ASSERT_TRUE(re2::RE2::PartialMatch(
      layout, R"re(htmx-ext-preload@2\.1\.2" integrity="sha384-([A-Za-z0-9+/=]+)")re", &digest));
  RecordingWriter w = serve(HashedFiles(), std::string(HashedAddress("/js/preload.min.js")));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(sha384Base64(w.body()), digest);
  EXPECT_TRUE(w.body() == readSource("web/hashed/js/preload.min.js"));
  EXPECT_THAT(w.headers().Get("Content-Type"), ::testing::StartsWith("text/javascript"));
  // Brotli and gzip forms are served too.
  RecordingWriter br = serve(HashedFiles(), std::string(HashedAddress("/js/preload.min.js")),
                             {{"Accept-Encoding", "br"}});
  EXPECT_EQ(br.headers().Get("Content-Encoding"), "br");
}

// What web/hashed holds is what the build embeds: nothing there may be left out.
TEST(HashedFiles, EmbedEveryCommittedFileOfTheHashedFolder) {
  std::filesystem::path dir = std::filesystem::path(MORGENFELD_SOURCE_DIR) / "web" / "hashed";
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string plain = "/" + e.path().lexically_relative(dir).generic_string();
    std::string address(HashedAddress(plain));
    ASSERT_NE(address, plain) << plain << " is not embedded";
    // The style sheet is embedded with its fonts' addresses hashed (tested above).
    if (plain.ends_with(".css")) continue;
    EXPECT_TRUE(serve(HashedFiles(), address).body() ==
                readSource(e.path().lexically_relative(MORGENFELD_SOURCE_DIR).generic_string()))
        << plain;
  }
}

}  // namespace
