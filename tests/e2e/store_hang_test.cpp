// The whole binary against a store that hangs: a listener that never answers, and the Apache
// store frozen after the binary started against it. Start-up goes on after the store's deadline;
// page requests that need the store wait for it and then fail with 500, while the static files
// and cached pages keep answering and the waiting requests hold no threads. Each case waits about
// one deadline (10 s) of the binary, two for the silent listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHungRequests = 500;

// Samples the thread count of a process until it goes, keeping the highest.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), ts::ThreadCount(pid));
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~ThreadPeak() {
    stop_ = true;
    thread_.join();
  }
  int peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// The pages of the hung requests whose log line shows a wait of at least `least` seconds.
std::set<int> PagesThatWaited(const SiteStack& site, double least) {
  static const std::regex line(R"(request method=GET path=\S*/hung-(\d+) duration=([0-9.]+)s$)");
  std::set<int> pages;
  for (const std::string& l : site.LogLines()) {
    std::smatch m;
    if (std::regex_search(l, m, line) && std::stod(m[2]) >= least) pages.insert(std::stoi(m[1]));
  }
  return pages;
}

// Sends kHungRequests uncached page requests at once; `underWay` runs once they are sent. Then
// every one must end with 500 after the store's deadline, while `answering` targets answered
// at once, and the binary's thread count stay flat.
void ExpectHungPagesFail(SiteStack& site, const std::vector<std::string>& answering,
                         const std::function<void()>& underWay) {
  const int before = ts::ThreadCount(site.process().pid());
  ThreadPeak threads(site.process().pid());
  std::vector<std::unique_ptr<ts::HttpConnection>> hung;
  for (int i = 0; i < kHungRequests; ++i) {
    hung.push_back(std::make_unique<ts::HttpConnection>(site.port()));
    ASSERT_TRUE(
        hung.back()->Send("GET /en/hung-" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  underWay();
  for (const std::string& target : answering) {
    const auto start = Clock::now();
    EXPECT_EQ(site.Get(target).status, 200) << target;
    // Far below the store's 10 s deadline, which a request stuck behind the store would take.
    EXPECT_LT(Clock::now() - start, 2s) << target;
  }
  // One limit for all, so that a server that takes the requests one after another fails soon.
  const auto giveUp = Clock::now() + 30s;
  int other = 0;
  for (auto& connection : hung) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration(0), giveUp - Clock::now()));
    if (connection->Read(false, left).status != 500) ++other;
  }
  EXPECT_EQ(other, 0) << "requests that did not end with 500";
  EXPECT_LE(threads.peak(), before + 4) << "before: " << before;
  EXPECT_TRUE(
      ts::Eventually([&] { return PagesThatWaited(site, 9.0).size() == kHungRequests; }, 10s))
      << PagesThatWaited(site, 9.0).size() << " of the hung requests waited for the deadline";
}

TEST(StoreHang, SilentStoreDelaysStartUpByTheDeadlineOnly) {
  ts::SilentServer silent;
  SiteOptions options;
  options.sampleContent = false;
  options.env["WEBDAV_ORIGIN"] = silent.origin();
  SiteStack site(options);  // waits until the binary listens

  ASSERT_TRUE(ts::Eventually(
      [&] { return site.Log().find("INFO Server started") != std::string::npos; }, 5s))
      << site.Log();
  const std::string log = site.Log();
  const size_t check = log.find("ERROR could not connect webdavClient");
  ASSERT_NE(check, std::string::npos) << log;
  EXPECT_NE(log.find("timed out", check), std::string::npos) << log;
  EXPECT_LT(check, log.find("INFO Server started")) << log;
  EXPECT_EQ(site.Get("/robots.txt").status, 200);

  ExpectHungPagesFail(site, {"/robots.txt"}, [&] {
    // Every page request reached the store; the first connection was the start-up check.
    EXPECT_TRUE(ts::Eventually([&] { return silent.accepted() >= kHungRequests + 1; }, 8s))
        << silent.accepted();
  });
}

TEST(StoreHang, FrozenStoreFailsUncachedPagesAndKeepsTheRestAnswering) {
  SiteStack site;
  const std::string page = "/en/" + SamplePages().front();
  // Fills the cache for the home page and one content page.
  ASSERT_EQ(site.Get("/en/").status, 200) << site.Log();
  ASSERT_EQ(site.Get(page).status, 200) << site.Log();
  site.webdav().Freeze();
  ExpectHungPagesFail(site, {"/robots.txt", "/en/", page}, [] {});
}

}  // namespace
}  // namespace morgenfeld::e2e
