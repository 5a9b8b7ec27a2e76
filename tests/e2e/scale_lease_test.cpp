// Several content-mode instances on one Valkey and one store: the refresh passes run once per
// tick between them, and when the instance that holds the lease dies, another runs the next tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;

constexpr auto kPeriod = 2s;
const std::string kTick = "DEBUG revalidation tick ticker=refresh ";

// Occurrences of `part` in `text`.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A content site whose refresh ticks every two seconds and whose watch never comes in a test.
class ScaleLease : public ::testing::Test {
 protected:
  static SiteOptions options() {
    SiteOptions o;
    o.env = {{"SITE_MODE", "content"}, {"REFRESH_PERIOD", "2s"}, {"WATCH_PERIOD", "1h"}};
    return o;
  }

  void SetUp() override {
    for (const char* target : {"/de/", "/de/kueste", "/en/", "/de/bergsee"}) {
      ASSERT_EQ(site.Get(target).status, 200) << target;
    }
  }

  // The logs of every instance, the stack's own first.
  std::vector<std::string> logs() const {
    std::vector<std::string> out{site.Log()};
    for (int port : ports) out.push_back(site.InstanceLog(port));
    return out;
  }
  int ticks() const {
    int n = 0;
    for (const auto& log : logs()) n += countOf(log, kTick);
    return n;
  }
  int propfinds() { return countOf(site.webdav().AccessLog(), "PROPFIND "); }
  // Waits until `more` ticks beyond `from` ran on any instance.
  bool waitTicks(int from, int more) {
    return Eventually([&] { return ticks() >= from + more; }, 4 * more * kPeriod + 5s);
  }

  // The store's PROPFINDs over the next three refresh runs, counted between runs (passes over
  // this small site end well within a second); also how long the three took.
  std::pair<int, Clock::duration> threeRuns() {
    const int start = ticks();
    EXPECT_TRUE(waitTicks(start, 1));
    const auto first = Clock::now();
    std::this_thread::sleep_for(1s);
    const int before = propfinds();
    EXPECT_TRUE(waitTicks(start + 1, 3));
    const auto third = Clock::now();
    std::this_thread::sleep_for(1s);
    return {propfinds() - before, third - first};
  }

  SiteStack site{options()};
  std::vector<int> ports;
};

TEST_F(ScaleLease, ThreeInstancesRunEachTickOnceAsOneDoes) {
  const auto [alone, aloneTook] = threeRuns();
  ASSERT_GT(alone, 0);
  for (int i = 0; i < 2; ++i) ports.push_back(site.AddInstance(options().env));
  const auto [together, took] = threeRuns();
  EXPECT_EQ(together, alone);
  // Three runs, each in a tick of its own: at least two lease times (1.8 s) apart in all. Three
  // instances that each ran their ticks would have run three within about one period.
  EXPECT_GE(took, 3500ms);
  int skipped = 0;
  for (const auto& log : logs()) skipped += countOf(log, "DEBUG revalidation tick skipped ");
  EXPECT_GT(skipped, 0);
}

// The pid in a lease token "<host>:<pid>:<hex>".
pid_t pidOfToken(const std::string& token) {
  const size_t last = token.rfind(':');
  const size_t before = token.rfind(':', last - 1);
  return std::stoi(token.substr(before + 1, last - before - 1));
}

// The parent of `pid`, from /proc/PID/stat; -1 when unreadable.
pid_t parentOf(pid_t pid) {
  std::istringstream stat(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // pid, (comm), state, ppid; the binary's name holds no spaces.
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  pid_t ppid = -1;
  stat >> ppid;
  return ppid;
}

TEST_F(ScaleLease, AnotherInstanceRunsTheNextTickWhenTheHolderDiesMidPass) {
  for (int i = 0; i < 2; ++i) ports.push_back(site.AddInstance(options().env));
  const int start = ticks();
  ASSERT_TRUE(waitTicks(start, 1));
  std::this_thread::sleep_for(1s);
  // The next run hangs in the store.
  site.webdav().Freeze();
  ASSERT_TRUE(waitTicks(start + 1, 1));
  const std::string token = site.redis()->Cli({"GET", "morgenfeld:lease:refresh"});
  const pid_t holder = pidOfToken(token);
  const std::string holderName = token.substr(0, token.rfind(':'));
  // Only an instance this test started.
  ASSERT_EQ(parentOf(holder), getpid()) << token;
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  const auto killed = Clock::now();
  site.webdav().Thaw();

  std::vector<int> before;
  for (const auto& log : logs()) before.push_back(countOf(log, kTick));
  // The killed holder's lease runs out within one lease time; the next tick after that is
  // another instance's.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto now = logs();
        for (size_t i = 0; i < now.size(); ++i) {
          if (countOf(now[i], kTick) > before[i] &&
              now[i].find("instance=" + holderName) == std::string::npos) {
            return true;
          }
        }
        return false;
      },
      3 * kPeriod + 5s));
  EXPECT_LT(Clock::now() - killed, 3 * kPeriod + 5s);
  const std::string next = site.redis()->Cli({"GET", "morgenfeld:lease:refresh"});
  EXPECT_NE(next.substr(0, next.rfind(':')), holderName);
}

}  // namespace
}  // namespace morgenfeld::e2e
