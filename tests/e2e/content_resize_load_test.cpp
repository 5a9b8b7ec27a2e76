// Bursts of requests for the smaller forms of a large image over the real binary, a real WebDAV
// store and a real Redis: 200 identical requests cost one resize and each gets an answer, 200
// distinct ones beyond the pixel budget get 503 with Retry-After instead of silence, and the
// memory the burst took is handed back once the server is idle. They load the machine, so they
// run with the fault tests, one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/burst.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
namespace fixtures = images::testing;

constexpr int kClients = 200;
// Well past the server's deadline for a resize (12 s), below its write time-out (30 s): a client
// that gets nothing by then would have got nothing at all.
constexpr auto kAnswerLimit = 25s;

int Lines(const SiteStack& site, const std::string& needle) {
  int n = 0;
  for (const std::string& line : site.LogLines()) n += line.find(needle) != std::string::npos;
  return n;
}

// Every client got an answer: 200 with a smaller form, or 503 that says when to ask again.
void ExpectAnsweredOrTurnedAway(const std::vector<ts::HttpResponse>& answers) {
  for (const ts::HttpResponse& r : answers) {
    ASSERT_TRUE(r.status == 200 || r.status == 503) << r.status;
    if (r.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/webp");
    } else {
      EXPECT_EQ(r.Header("Retry-After"), "5");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
  }
}

// The resident set of the binary in KiB once it has been idle long enough to hand back what it
// no longer holds.
int64_t SettledResidentKiB(SiteStack& site) {
  std::this_thread::sleep_for(5s);
  return ResidentKiB(site.process().pid());
}

// A burst of as many connections, each with a small resize: the stacks and buffers of that many
// connections stay for the next burst, images or not, and so count before it already.
void WarmUp(const SiteStack& site) {
  const std::string small = ImageAddress("/kueste/bilder/abend.png") + "?w=480";
  const auto answers = Burst(site.port(), std::vector<std::string>(kClients, small),
                             {"Accept: image/webp"}, kAnswerLimit);
  ASSERT_EQ(Statuses(answers)[200], kClients) << site.Log();
}

// After a burst the binary's memory comes back near where it was before it (wide margin: the
// resizes of the burst took hundreds of megabytes at their peak).
void ExpectMemoryBack(int64_t beforeKiB, int64_t afterKiB) {
  ::testing::Test::RecordProperty("rss_before_kib", std::to_string(beforeKiB));
  ::testing::Test::RecordProperty("rss_after_kib", std::to_string(afterKiB));
  EXPECT_LT(afterKiB, beforeKiB + 64 * 1024)
      << "before " << beforeKiB << " KiB, after " << afterKiB << " KiB";
}

SiteOptions ContentOptions() {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"LOG_LEVEL", "debug"}};
  return options;
}

class ContentResizeLoad : public ::testing::Test {
 protected:
  // 44.8 megapixels, below the limit of 50: made once for the tests, which store it under
  // several names.
  static void SetUpTestSuite() { png_ = new std::string(fixtures::PNG(8000, 5600)); }
  static void TearDownTestSuite() {
    delete png_;
    png_ = nullptr;
  }
  static std::string* png_;
};
std::string* ContentResizeLoad::png_ = nullptr;

TEST_F(ContentResizeLoad, IdenticalRequestsShareOneResizeAndMemoryComesBack) {
  SiteStack site(ContentOptions());
  site.webdav().Put("kueste/bilder/gross.png", *png_);
  WarmUp(site);
  const int64_t before = SettledResidentKiB(site);

  const std::string target = ImageAddress("/kueste/bilder/gross.png") + "?w=960";
  const auto answers = Burst(site.port(), std::vector<std::string>(kClients, target),
                             {"Accept: image/webp"}, kAnswerLimit);
  ExpectAnsweredOrTurnedAway(answers);
  std::set<std::string> bodies;
  for (const ts::HttpResponse& r : answers) {
    if (r.status == 200) bodies.insert(r.body);
  }
  // One resize takes well under a second: none of them is turned away.
  EXPECT_EQ(Statuses(answers)[200], kClients) << site.Log();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(fixtures::Decode(*bodies.begin()).width, 960);
  EXPECT_EQ(Lines(site, "image resized path=/kueste/bilder/gross.png variant=960:webp"), 1);

  ExpectMemoryBack(before, SettledResidentKiB(site));
}

TEST_F(ContentResizeLoad, DistinctRequestsBeyondTheBudgetAreTurnedAwayWithRetryAfter) {
  SiteStack site(ContentOptions());
  // 67 images under other names, each in three widths: 201 distinct smaller forms.
  std::vector<std::string> targets;
  for (int i = 0; targets.size() < static_cast<size_t>(kClients); ++i) {
    const std::string path = "kueste/bilder/kopie" + std::to_string(i) + ".png";
    site.webdav().Put(path, *png_);
    for (const char* w : {"480", "960", "1600"})
      targets.push_back(ImageAddress("/" + path) + "?w=" + w);
  }
  targets.resize(kClients);
  WarmUp(site);
  const int64_t before = SettledResidentKiB(site);

  const auto answers = Burst(site.port(), targets, {"Accept: image/webp"}, kAnswerLimit);
  ExpectAnsweredOrTurnedAway(answers);
  std::map<int, int> statuses = Statuses(answers);
  EXPECT_GT(statuses[503], 0);
  EXPECT_GT(statuses[200], 0);
  // Each form answered was made once, and the rest were never started: no work piles up behind
  // the answers.
  const int resized = Lines(site, "image resized path=/kueste/bilder/kopie");
  EXPECT_GE(resized, statuses[200]);
  EXPECT_LT(resized, kClients / 2);
  ExpectMemoryBack(before, SettledResidentKiB(site));

  // Asked again once the burst is over, a turned-away form is made.
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].status != 503) continue;
    EXPECT_EQ(site.Get(targets[i], {"Accept: image/webp"}).status, 200);
    break;
  }
}

}  // namespace
}  // namespace morgenfeld::e2e
