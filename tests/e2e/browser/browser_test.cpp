// Runs the headless Chromium tests (node's test runner) against the whole site: real Redis, real
// Apache WebDAV with the sample content, and the built binary; site.test.mjs in placeholder mode,
// content.test.mjs, markdown.test.mjs and checks.test.mjs in content mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;

const std::string kBrowserDir = std::string(MORGENFELD_SOURCE_DIR) + "/tests/e2e/browser";

// A program on PATH, or empty text.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs `script` against `site` with BASE_URL, SITE_DIR and ARTIFACTS_DIR set, and `env` on top;
// its output goes to the artifacts folder and, when it fails, into the test's message.
void RunScript(const std::string& script, SiteStack& site,
               const std::map<std::string, std::string>& env) {
  std::string node = OnPath("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";
  ASSERT_TRUE(fs::exists(kBrowserDir + "/node_modules/playwright-core"))
      << "run `npm ci` in tests/e2e/browser first (scripts/test does)";
  fs::create_directories(MORGENFELD_ARTIFACTS_DIR);
  const std::string log = std::string(MORGENFELD_ARTIFACTS_DIR) + "/" + script + ".log";

  ts::Process::Options o;
  o.argv = {node, "--test", "--test-reporter=tap", script};
  o.env = env;
  o.env["BASE_URL"] = site.baseUrl();
  o.env["SITE_DIR"] = SampleSiteDir();
  o.env["ARTIFACTS_DIR"] = MORGENFELD_ARTIFACTS_DIR;
  o.stdoutPath = log;
  o.stderrPath = log;
  o.workDir = kBrowserDir;
  ts::Process test(o);
  int code = test.Wait(std::chrono::minutes(3));
  if (code == -1) test.Stop();
  EXPECT_EQ(code, 0) << ts::ReadFile(log) << "\nserver log:\n" << site.Log();
}

TEST(Browser, NavigatesTheSiteInHeadlessChromium) {
  SiteStack site;
  RunScript("site.test.mjs", site,
            {{"CDN_ORIGIN", site.cdnOrigin()}, {"PLACEHOLDER_ORIGIN", site.placeholderOrigin()}});
}

TEST(ContentBrowser, KeepsLanguageTitleAndOriginInHeadlessChromium) {
  constexpr const char* kName = "Testfeld";
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"SITE_NAME", kName}};
  SiteStack site(options);
  RunScript("content.test.mjs", site, {{"SITE_NAME", kName}});
}

// A page of its own in the store, beside the sample content: read when it is asked for.
TEST(ContentBrowser, ShowsFootnotesHeadingLinksAndHighlightedCode) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"SITE_NAME", "Testfeld"}};
  SiteStack site(options);
  site.webdav().Put("merkliste/index.md", ts::ReadFile(kBrowserDir + "/fixtures/merkliste.md"));
  RunScript("markdown.test.mjs", site, {});
}

// The sample content and a page of every Markdown construct the renderer adds markup for.
TEST(ContentBrowser, PassesTheAccessibilityAndMarkupCheckers) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}};
  SiteStack site(options);
  site.webdav().Put("merkliste/index.md", ts::ReadFile(kBrowserDir + "/fixtures/merkliste.md"));
  RunScript("checks.test.mjs", site, {});
}

}  // namespace
}  // namespace morgenfeld::e2e
