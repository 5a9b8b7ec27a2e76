// What search engines and shared caches find in content mode, over the real binary, a real
// WebDAV store and a real Redis: one address per page (301 from the others, never off the
// site), the robots file naming the sitemap on SITE_ORIGIN, /favicon.ico, the Vary and
// Cache-Control fields of every kind of answer, and compressed error and long pages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/strings/ascii.h"
#include "tests/support/process.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
namespace encoding = platform::encoding;
using encoding::Coding;

// The tests reach the site at a local port, so an answer that names this origin must have taken it
// from SITE_ORIGIN and not from the request's own address.
constexpr char kOrigin[] = "https://www.example.org";
constexpr char kToken[] = "addresses-token-for-tests";
constexpr char kPageCache[] = "public, max-age=45";
// A fragment comes from the same address as its whole document. Marked private, it stays out of
// shared caches, which could otherwise hand a bare fragment to someone opening the page.
constexpr char kFragmentCache[] = "private, max-age=45";
constexpr char kDailyCache[] = "public, max-age=86400";

// A generated page whose rendering is well over the delivery layer's 1 MiB.
std::string LongMarkdown() {
  std::string md = "# Lange Liste\n\n";
  // At about 38 bytes a line the source is some 939,000 bytes, still under 1 MiB (1,048,576). The
  // list, em and strong tags carry the rendering over it, so a plainer line or fewer rounds could
  // leave the long-page test below its threshold.
  for (int i = 0; i < 25000; ++i) {
    md += "- Eintrag " + std::to_string(i) + " *kursiv* und **fett**\n";
  }
  return md;
}

// Every token of the answer's Vary lines.
std::set<std::string> VaryOf(const ts::HttpResponse& r) {
  std::set<std::string> tokens;
  for (const auto& [name, value] : r.headers) {
    // Header names are case-insensitive, and Vary may be spread over several lines. The set merges
    // them, so order and repeats don't count in comparisons, but the tokens keep their case.
    if (!platform::strings::EqualFold(name, "Vary")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view token = platform::strings::TrimASCIISpace(rest.substr(0, comma));
      if (!token.empty()) tokens.emplace(token);
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
      // the last token would be read forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Sorted text for failure messages: {HX-Request, Accept-Encoding} gives
// "Accept-Encoding,HX-Request,", and an empty set gives empty text.
std::string Joined(const std::set<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) out += t + ",";
  return out;
}

// No Content-Encoding means identity. An unknown name fails the test but still returns identity,
// so the caller's comparison of the bodies runs as well.
Coding CodingOf(const ts::HttpResponse& r) {
  const std::string name = r.Header("Content-Encoding");
  if (name == "br") return Coding::kBrotli;
  if (name == "gzip") return Coding::kGzip;
  EXPECT_EQ(name, "");
  return Coding::kIdentity;
}

// The 404 page at `target` comes in the coding asked for and decodes to the identity answer.
void ErrorPageIsCompressed(const std::string& target, const SiteStack& site) {
  SCOPED_TRACE(target);
  const ts::HttpResponse plain = site.Get(target);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next target.
  ASSERT_EQ(plain.status, 404);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  for (const char* accept : {"br", "gzip"}) {
    SCOPED_TRACE(accept);
    const ts::HttpResponse r = site.Get(target, {std::string("Accept-Encoding: ") + accept});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("Content-Encoding"), accept);
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_LT(r.body.size(), plain.body.size());
    auto [decoded, err] = encoding::Decompress(CodingOf(r), r.body);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(decoded, plain.body);
  }
}

// One site serves the whole suite, since starting the stack for each test would be slow. The tests
// therefore only read from it: a page changed by one would show in the others, in whatever order
// they run.
class ContentAddresses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Chosen before the site starts because the binary gets it through ADMIN_ADDR, and kept
    // because Preview connects to it.
    adminPort_ = ts::FreePort();
    SiteOptions options;
    options.env = {{"SITE_MODE", "content"},
                   {"SITE_ORIGIN", kOrigin},
                   {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort_)},
                   {"ADMIN_TOKEN", kToken}};
    site_ = std::make_unique<SiteStack>(options);
    site_->webdav().Put("lang/index.md", LongMarkdown());
    site_->webdav().Put("umzug/index.md", "---\naliases: [/de/alter-name]\n---\n# Umzug\n");
    // Waits so that the first preview request doesn't race the listener's start. The failure is
    // not fatal: the tests still run, and those on the public port can still tell something.
    if (!ts::WaitForPort(adminPort_, 10s)) ADD_FAILURE() << "no admin listener";
  }
  // Takes the stack down at the end of the suite instead of leaving it to the destruction of
  // statics at program exit.
  static void TearDownTestSuite() { site_.reset(); }

  // Previews are asked on the admin port with the bearer token, not on the site's public port.
  static ts::HttpResponse Preview(const std::string& target) {
    return ts::Request(adminPort_, "GET", target, {std::string("Authorization: Bearer ") + kToken});
  }

  static std::unique_ptr<SiteStack> site_;
  static int adminPort_;
};
std::unique_ptr<SiteStack> ContentAddresses::site_;
int ContentAddresses::adminPort_ = 0;

TEST_F(ContentAddresses, EveryPageHasOneAddress) {
  // A language's home page keeps its final slash and every other page loses it, with the query
  // carried along: "/en/kueste/?ref=a&b=c" leads to "/en/kueste?ref=a&b=c". A missing page is
  // redirected too and gives its 404 only at the final address. Percent-encoding survives, aliases
  // lead to the page that lists them, and previews stay under /preview.
  struct Case {
    std::string target;
    std::string location;  // empty: answered where it is asked
    bool preview = false;
  } cases[] = {
      {"/de", "/de/"},
      {"/en", "/en/"},
      {"/de?ref=feed", "/de/?ref=feed"},
      {"/de/", ""},
      {"/de/kueste/", "/de/kueste"},
      {"/en/kueste/?ref=a&b=c", "/en/kueste?ref=a&b=c"},
      {"/de/gibtsnicht/", "/de/gibtsnicht"},
      {"/de/k%C3%BCste/", "/de/k%C3%BCste"},
      {"/de/kueste", ""},
      {"/preview/de", "/preview/de/", true},
      {"/preview/de/kueste/", "/preview/de/kueste", true},
      {"/preview/de/kueste", "", true},
      {"/de/alter-name", "/de/umzug"},
      {"/preview/de/alter-name", "/preview/de/umzug", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ts::HttpResponse r = c.preview ? Preview(c.target) : site_->Get(c.target);
    if (c.location.empty()) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  // The addresses the redirects lead to answer themselves.
  EXPECT_EQ(site_->Get("/de/").status, 200);
  EXPECT_EQ(site_->Get("/en/kueste?ref=a&b=c").status, 200);
}

TEST_F(ContentAddresses, NoRedirectLeavesTheSite) {
  // %2F is a slash, %5C a backslash and %09 a tab. Merely cutting the last slash from
  // "//evil.example/" would leave "//evil.example", which a browser reads as another host. The
  // last target may redirect with its query intact, since slashes there name no host.
  for (const char* target :
       {"//evil.example/", "//evil.example", "/de//evil.example/", "/de/%2F%2Fevil.example/",
        "/de/%2fevil.example/", "/de/%5C%5Cevil.example/", "/de/%5Cevil.example",
        "/%5C%5Cevil.example/", "/de/..%2F..%2F%2Fevil.example/", "/de/%09/evil.example/",
        "/de/http:%2F%2Fevil.example/", "/de/kueste/?next=//evil.example"}) {
    SCOPED_TRACE(target);
    const ts::HttpResponse r = site_->Get(target);
    const std::string location = r.Header("Location");
    // An answer without a redirect passes whatever its status; only a Location can lead away.
    if (location.empty()) continue;
    EXPECT_TRUE(location.starts_with('/')) << location;
    EXPECT_NE(location.substr(0, 2), "//") << location;
    EXPECT_EQ(location.find('\\'), std::string::npos) << location;
    // A browser takes a backslash or a tab as a slash; neither may begin an authority.
    EXPECT_FALSE(std::regex_search(location, std::regex(R"(^/[/\\\t])"))) << location;
  }
}

TEST_F(ContentAddresses, RobotsNameTheSitemapOnTheSiteOrigin) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ts::HttpConnection conn(site_->port());
    ASSERT_TRUE(conn.Send(std::string(method) + " /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    // An answer to HEAD has a Content-Length but no body, so the reader must be told not to wait
    // for one. The string_view makes this a comparison of text; == on two char pointers would
    // compare addresses.
    const ts::HttpResponse r = conn.Read(std::string_view(method) == "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), kDailyCache);
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(r.body,
                std::string("User-agent: *\nAllow: /\nSitemap: ") + kOrigin + "/sitemap.xml\n");
    }
  }
}

TEST_F(ContentAddresses, TheFaviconAnswersAtItsCustomaryAddress) {
  const ts::HttpResponse png = site_->Get("/favicon.png");
  ASSERT_EQ(png.status, 200);
  const ts::HttpResponse icon = site_->Get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, png.body);
  // Equal bodies alone would also pass if both addresses gave the same wrong bytes, so the PNG
  // signature is checked too.
  EXPECT_TRUE(icon.body.starts_with("\x89PNG\r\n"));
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(icon.Header("Cache-Control"), kDailyCache);
  ts::HttpConnection conn(site_->port());
  ASSERT_TRUE(conn.Send("HEAD /favicon.ico HTTP/1.1\r\nHost: t\r\n\r\n"));
  const ts::HttpResponse head = conn.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(png.body.size()));
  EXPECT_EQ(head.Header("Content-Type"), "image/png");
}

TEST_F(ContentAddresses, EachAnswerVariesByWhatItDependsOn) {
  const std::string page = site_->Get("/de/kueste").body;
  std::smatch m;
  // The hash and the image's address are known only from the page itself. The matches point into
  // `page`, which must outlive them, and the second search overwrites the first, hence the copies
  // in `hashed` and `image`.
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex(R"#(href="(/css/content\.[0-9a-f]{8}\.css)")#")));
  const std::string hashed = m[1].str();
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"#(src="(/de/images/[^"?]+))#")));
  const std::string image = m[1].str();

  // Document, fragment and 404 must all name the same fields: a cache goes by the Vary of the
  // answer it holds, whichever form that was.
  const std::set<std::string> pageVary = {"Accept-Encoding", "HX-History-Restore-Request",
                                          "HX-Request"};
  const std::set<std::string> encodingOnly = {"Accept-Encoding"};
  const std::vector<std::string> htmx = {"HX-Request: true"};
  // htmx sends both fields when it restores a page missing from its history; the answer is then
  // the whole document, with the document's Cache-Control.
  const std::vector<std::string> restore = {"HX-Request: true", "HX-History-Restore-Request: true"};
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string cacheControl;  // empty: the handler's own
    std::set<std::string> vary;
  } cases[] = {
      {"document", "/de/kueste", {}, 200, kPageCache, pageVary},
      {"home", "/en/", {}, 200, kPageCache, pageVary},
      {"fragment", "/de/kueste", htmx, 200, kFragmentCache, pageVary},
      {"history restore", "/de/kueste", restore, 200, kPageCache, pageVary},
      {"404 document", "/de/gibtsnicht", {}, 404, kPageCache, pageVary},
      {"404 fragment", "/en/gibtsnicht", htmx, 404, kFragmentCache, pageVary},
      {"redirect from /", "/", {}, 302, kPageCache, {"Accept-Language"}},
      {"redirect to the language", "/kueste", {}, 302, kPageCache, {"Accept-Language"}},
      {"one address", "/de/kueste/", {}, 301, kPageCache, {}},
      {"built-in file", "/css/output.css", {}, 200, kDailyCache, encodingOnly},
      {"built-in file in a language", "/de/css/output.css", {}, 200, kPageCache, encodingOnly},
      {"hashed file", hashed, {}, 200, "public, max-age=31536000, immutable", encodingOnly},
      {"robots", "/robots.txt", {}, 200, kDailyCache, encodingOnly},
      {"feed", "/feed.xml", {}, 200, kPageCache, encodingOnly},
      {"sitemap", "/sitemap.xml", {}, 200, kPageCache, encodingOnly},
      {"image", image, {"Accept: image/webp"}, 200, "", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.target);
    // Every case offers codings, so a redirect that lists no Accept-Encoding does so even when
    // asked for one.
    c.headers.push_back("Accept-Encoding: br, gzip");
    const ts::HttpResponse r = site_->Get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    const std::set<std::string> vary = VaryOf(r);
    if (c.cacheControl.empty()) {
      // The image handler names what it depends on; the page's fields are not among them.
      EXPECT_FALSE(vary.contains("Accept-Language")) << Joined(vary);
      EXPECT_FALSE(vary.contains("HX-Request")) << Joined(vary);
      continue;
    }
    EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
    // The whole set is compared, so a needless field fails as well: it would split shared caches
    // for nothing.
    EXPECT_EQ(vary, c.vary) << Joined(vary);
  }
}

TEST_F(ContentAddresses, ErrorPagesAreCompressed) {
  // The id is computed from a path, so the address has the form of an image's while no such
  // picture exists.
  const std::string missingImage = "/en/images/" + images::UIDFromPath("/kueste/fehlt.png").value();
  for (const std::string& target : {std::string("/de/gibtsnicht"), missingImage}) {
    ErrorPageIsCompressed(target, *site_);
  }
}

TEST_F(ContentAddresses, ALongPageIsCompressedAsItIsWritten) {
  const ts::HttpResponse plain = site_->Get("/de/lang");
  ASSERT_EQ(plain.status, 200) << site_->Log();
  // Guards the premise: a rendering of 1 MiB or less would not test the long-page case.
  ASSERT_GT(plain.body.size(), size_t{1} << 20);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  for (const char* accept : {"br", "gzip"}) {
    SCOPED_TRACE(accept);
    const ts::HttpResponse r = site_->Get("/de/lang", {std::string("Accept-Encoding: ") + accept});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), accept);
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_TRUE(VaryOf(r).contains("Accept-Encoding"));
    EXPECT_LT(r.body.size(), plain.body.size() / 4);
    auto [decoded, err] = encoding::Decompress(CodingOf(r), r.body);
    ASSERT_FALSE(err) << err.Message();
    // Not EXPECT_EQ, which would print both bodies, each over a megabyte, on a mismatch.
    EXPECT_TRUE(decoded == plain.body);
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
