// The preview of the content site on the admin listener over the real binary, a real WebDAV store
// and a real Redis: a draft shows there with its image, behind the admin token, while the public
// port keeps it unpublished.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "tests/support/http_client.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

constexpr char kToken[] = "preview-token-for-tests";
constexpr char kNoindex[] = R"(<meta name="robots" content="noindex">)";

// A site with its admin listener on a free loopback port, ADMIN_TOKEN set when `token` is.
class PreviewSite {
 public:
  PreviewSite(const std::string& mode, bool token)
      : port_(ts::FreePort()), site_(options(mode, token)) {
    if (!ts::WaitForPort(port_, 10s)) ADD_FAILURE() << "no admin listener:\n" << site_.Log();
  }
  SiteStack& site() { return site_; }
  ts::HttpResponse Admin(const std::string& target, bool withToken = true) const {
    std::vector<std::string> headers = {"Accept-Language: de"};
    if (withToken) headers.push_back(std::string("Authorization: Bearer ") + kToken);
    return ts::Request(port_, "GET", target, headers);
  }

 private:
  SiteOptions options(const std::string& mode, bool token) const {
    SiteOptions o;
    o.sampleContent = false;
    o.env = {{"SITE_MODE", mode}, {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(port_)}};
    if (token) o.env["ADMIN_TOKEN"] = kToken;
    return o;
  }

  int port_;
  SiteStack site_;
};

std::string ImageUID(const std::string& path) { return images::UIDFromPath(path).value(); }

// The address of the first `attribute` in `html` that begins with `prefix`; empty for none.
std::string FirstAddress(const std::string& html, const std::string& attribute,
                         const std::string& prefix) {
  std::smatch m;
  const std::regex re(attribute + "=\"" + prefix + "([^\"]*)\"");
  return std::regex_search(html, m, re) ? prefix + m[1].str() : std::string();
}

TEST(ContentPreview, ShowsADraftWithItsImagesOnTheAdminListenerOnly) {
  PreviewSite preview("content", true);
  SiteStack& site = preview.site();
  const std::string png = images::testing::PNG(8, 8);
  site.webdav().Put("offen/index.md", "# Offen\n\nSiehe [Entwurf](entwurf).\n");
  site.webdav().Put("entwurf/index.md",
                    "---\ndraft: true\n---\n# Entwurf\n\nGeheim.\n\n![Skizze](skizze.png)\n");
  site.webdav().Put("entwurf/skizze.png", png);
  site.webdav().Put("entwurf/bild.png", png);
  const std::string cover = "/preview/de/images/" + ImageUID("/entwurf/bild.png");
  const std::string sketch = "/preview/de/images/" + ImageUID("/entwurf/skizze.png");

  const ts::HttpResponse page = preview.Admin("/preview/de/entwurf");
  ASSERT_EQ(page.status, 200) << site.Log();
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find(kNoindex), std::string::npos);
  EXPECT_NE(page.body.find("Geheim."), std::string::npos);
  for (const std::string& image : {cover, sketch}) {
    EXPECT_NE(page.body.find(R"(src=")" + image), std::string::npos) << image;
    const ts::HttpResponse r = preview.Admin(image);
    EXPECT_EQ(r.status, 200) << image;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << image;
  }
  // The built-in files the page links to load from the preview too.
  for (const std::string prefix : {"/preview/css/", "/preview/fonts/"}) {
    const std::string file = FirstAddress(page.body, "href", prefix);
    ASSERT_FALSE(file.empty()) << prefix << "\n" << page.body;
    EXPECT_EQ(preview.Admin(file).status, 200) << file;
  }

  const ts::HttpResponse home = preview.Admin("/preview/de/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.Header("Cache-Control"), "no-store");
  EXPECT_NE(home.body.find(kNoindex), std::string::npos);
  EXPECT_NE(home.body.find(R"(href="/preview/de/entwurf")"), std::string::npos);
  EXPECT_NE(home.body.find(R"(href="/preview/de/offen")"), std::string::npos);
  // The header's home link and language switch stay inside the preview.
  EXPECT_NE(page.body.find(R"(href="/preview/de/")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(href="/preview/en/entwurf")"), std::string::npos);
  // A link in a page's Markdown stays inside the preview.
  EXPECT_NE(preview.Admin("/preview/de/offen").body.find(R"(href="/preview/de/entwurf")"),
            std::string::npos);
  // The language redirect leads to the preview's home page.
  const ts::HttpResponse root = preview.Admin("/preview/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/preview/de/");
  EXPECT_EQ(root.Header("Cache-Control"), "no-store");

  // Without the token the preview is refused like every admin route.
  for (const std::string& target : {std::string("/preview/de/entwurf"), cover}) {
    const ts::HttpResponse refused = preview.Admin(target, false);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body.find("Geheim"), std::string::npos);
  }

  // The public port never shows the draft, under its own address or the preview's.
  for (const std::string& target :
       {std::string("/de/entwurf"), std::string("/de/images/") + ImageUID("/entwurf/bild.png"),
        std::string("/preview/de/entwurf"), std::string("/de/preview/de/entwurf")}) {
    const ts::HttpResponse r = site.Get(target);
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("Geheim"), std::string::npos) << target;
  }
  EXPECT_EQ(site.Get("/de/").body.find("entwurf"), std::string::npos);
  EXPECT_EQ(site.Get("/de/").body.find(kNoindex), std::string::npos);
}

TEST(ContentPreview, NoRouteInPlaceholderMode) {
  PreviewSite preview("placeholder", false);
  for (const char* target : {"/preview/de/", "/preview/de/kueste", "/preview/"}) {
    EXPECT_EQ(preview.Admin(target, false).status, 404) << target;
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
