// A page whose Markdown the parser is slow on (a table of 10,000 columns, 2 MB) and the feed,
// which reads every page, while many connections keep asking for a static file: the pages render
// off the I/O loops, so no connection, and no new one, waits for them; the wide page answers (shown
// within its limits, or 503) well within the write deadline. It measures latency under load, so
// it carries the label "faults" and runs on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every static answer while the pages are made must come within this: a static file takes well
// below a millisecond, a loop held by a render took 26 to 36 s.
constexpr auto kStaticBound = 2s;
// The server's deadline for writing an answer; the wide page must come well within it.
constexpr auto kWriteDeadline = 30s;

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// "# Breit", then a table of 10,000 columns with rows up to 2 MB.
std::string WidePage() {
  std::string text = "# Breit\n\nEine sehr breite Tabelle.\n\n|" + Repeat(" a |", 10'000) + "\n|" +
                     Repeat("-|", 10'000) + "\n";
  const std::string row = "|" + Repeat("b|", 10'000) + "\n";
  while (text.size() < 2'000'000) text += row;
  return text;
}

// Clients that ask for /css/output.css in a loop, some on kept-alive connections (spread over
// every I/O loop), some on a new connection each time (which the accepting loop hands on).
class StaticLoop {
 public:
  struct Sample {
    Clock::time_point sent;
    Clock::duration took;
    int status;  // 0: no answer within 10 s
  };

  StaticLoop(int port, int keptAlive, int fresh) {
    for (int i = 0; i < keptAlive + fresh; ++i) {
      threads_.emplace_back([this, port, reuse = i < keptAlive] { Run(port, reuse); });
    }
  }
  ~StaticLoop() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int64_t answered() const { return answered_.load(); }
  // The samples of requests sent in [from, to]; after Stop.
  std::vector<Sample> Between(Clock::time_point from, Clock::time_point to) const {
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if (s.sent >= from && s.sent <= to) out.push_back(s);
    }
    return out;
  }

 private:
  void Run(int port, bool reuse) {
    std::vector<Sample> mine;
    std::unique_ptr<ts::HttpConnection> conn;
    while (!stop_) {
      const auto sent = Clock::now();
      int status = 0;
      try {
        if (!conn) conn = std::make_unique<ts::HttpConnection>(port);
        if (conn->Send("GET /css/output.css HTTP/1.1\r\nHost: t\r\n\r\n")) {
          status = conn->Read(false, 10s).status;
        }
      } catch (const std::exception&) {
        status = 0;
      }
      mine.push_back({sent, Clock::now() - sent, status});
      ++answered_;
      if (!reuse || status == 0) conn.reset();
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), mine.begin(), mine.end());
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> answered_{0};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::vector<std::thread> threads_;
};

struct Timed {
  ts::HttpResponse response;
  Clock::duration took;
};

// One GET on a new connection, waiting somewhat longer for its answer than it may take.
Timed TimedGet(int port, const std::string& target) {
  const auto start = Clock::now();
  ts::HttpConnection conn(port);
  conn.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  ts::HttpResponse r = conn.Read(false, kWriteDeadline * 2 / 3);
  return {std::move(r), Clock::now() - start};
}

long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(RenderIsolation, ASlowPageAndTheFeedHoldUpNoOtherConnection) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"LOG_LEVEL", "info"}};
  SiteStack site(options);
  site.webdav().Put("breit/index.md", WidePage());

  StaticLoop loop(site.port(), 32, 8);
  ASSERT_TRUE(ts::Eventually([&] { return loop.answered() >= 200; }, 20s));
  const auto start = Clock::now();
  const Timed page = TimedGet(site.port(), "/de/breit");
  const Timed feed = TimedGet(site.port(), "/feed.xml");
  const auto end = Clock::now();
  std::this_thread::sleep_for(200ms);
  loop.Stop();

  std::vector<StaticLoop::Sample> during = loop.Between(start, end);
  std::vector<Clock::duration> took;
  int bad = 0;
  for (const auto& s : during) {
    took.push_back(s.took);
    if (s.status != 200) ++bad;
  }
  std::sort(took.begin(), took.end());
  ASSERT_FALSE(took.empty());
  std::cout << "wide page " << page.response.status << " in " << Ms(page.took) << " ms, feed "
            << feed.response.status << " in " << Ms(feed.took) << " ms; meanwhile " << took.size()
            << " static answers, p50 " << Ms(took[took.size() / 2]) << " ms, p99 "
            << Ms(took[took.size() * 99 / 100]) << " ms, max " << Ms(took.back()) << " ms, " << bad
            << " not 200\n";

  EXPECT_TRUE(page.response.status == 200 || page.response.status == 503)
      << page.response.status << "\n"
      << site.Log().substr(0, 4000);
  EXPECT_LT(page.took, kWriteDeadline / 2);
  if (page.response.status == 200) {
    EXPECT_EQ(page.response.body.find("<table"), std::string::npos) << "the table is text";
    EXPECT_NE(page.response.body.find("Eine sehr breite Tabelle."), std::string::npos);
  } else {
    EXPECT_FALSE(page.response.Header("Retry-After").empty());
  }
  EXPECT_EQ(feed.response.status, 200);
  EXPECT_LT(feed.took, kWriteDeadline / 2);
  EXPECT_NE(feed.response.body.find("<title>Breit</title>"), std::string::npos);
  EXPECT_EQ(bad, 0);
  EXPECT_LT(took.back(), kStaticBound);
  EXPECT_GE(took.size(), 20u) << "too few static requests to tell";
}

}  // namespace
}  // namespace morgenfeld::e2e
