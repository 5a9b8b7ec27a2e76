// Runs the headless Chromium test of content mode (content.test.mjs, node's test runner) against
// the whole site in content mode: real Redis, real Apache WebDAV with the sample content, and
// the built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/e2e/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;

const std::string kBrowserDir = std::string(MORGENFELD_SOURCE_DIR) + "/tests/e2e/browser";
constexpr const char* kName = "Testfeld";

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

TEST(ContentBrowser, KeepsLanguageTitleAndOriginInHeadlessChromium) {
  std::string node = OnPath("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";
  ASSERT_TRUE(fs::exists(kBrowserDir + "/node_modules/playwright-core"))
      << "run `npm ci` in tests/e2e/browser first (scripts/test does)";

  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"SITE_NAME", kName}};
  SiteStack site(options);
  std::string log = std::string(MORGENFELD_ARTIFACTS_DIR) + "/content-browser-test.log";
  fs::create_directories(MORGENFELD_ARTIFACTS_DIR);

  ts::Process::Options o;
  o.argv = {node, "--test", "--test-reporter=tap", "content.test.mjs"};
  o.env = {
      {"BASE_URL", site.baseUrl()},
      {"SITE_DIR", SampleSiteDir()},
      {"SITE_NAME", kName},
      {"ARTIFACTS_DIR", MORGENFELD_ARTIFACTS_DIR},
  };
  o.stdoutPath = log;
  o.stderrPath = log;
  o.workDir = kBrowserDir;
  ts::Process test(o);
  int code = test.Wait(std::chrono::minutes(3));
  if (code == -1) test.Stop();
  EXPECT_EQ(code, 0) << ts::ReadFile(log) << "\nserver log:\n" << site.Log();
}

}  // namespace
}  // namespace morgenfeld::e2e
