// The binary with its standard error and output in a pipe of the test's: one that nobody reads
// (as `morgenfeld 2>&1 | sleep 600` would), and one whose reader goes away after 100 bytes (as
// `morgenfeld 2>&1 | head -c 100` would). Neither may stop the server: pages, built-in files and
// the admin listener keep answering, SIGTERM ends the process with status 0 within the grace, and
// a log that is read again says how many lines it dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/pipe_reader.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SHUTDOWN_GRACE of the binary.
constexpr auto kGrace = 5s;
constexpr const char* kGraceSetting = "5s";

// A pipe whose write end the binary gets as its standard error and output.
class LogPipe {
 public:
  LogPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~LogPipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  // The path under which the child opens the write end before it becomes the binary.
  std::string writePath() const { return "/proc/self/fd/" + std::to_string(fds_[1]); }
  // Once the binary runs, it is the only writer: a reader sees the end when the binary ends.
  void CloseWriteEnd() { close(std::exchange(fds_[1], -1)); }
  // Hands the read end to a reader, which closes it.
  int TakeReadEnd() { return std::exchange(fds_[0], -1); }

 private:
  int fds_[2] = {-1, -1};
};

// A content site over the sample content with an admin listener, logging at Debug into `pipe`;
// every page is made afresh, with the log lines of its cache reads, as no answer is kept.
struct PipedSite {
  explicit PipedSite(LogPipe& pipe) : adminPort(ts::FreePort()), site(Options(pipe, adminPort)) {
    pipe.CloseWriteEnd();
  }

  static SiteOptions Options(const LogPipe& pipe, int adminPort) {
    SiteOptions options;
    options.env = {{"SITE_MODE", "content"},
                   {"SHUTDOWN_GRACE", kGraceSetting},
                   {"ANSWER_MEMORY", "0"},
                   {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}};
    options.stderrPath = pipe.writePath();
    options.stdoutPath = pipe.writePath();
    return options;
  }

  // Pages, built-in files and the admin listener answer, each well within the time a request
  // stuck behind the log would wait.
  void ExpectServing() const {
    std::vector<std::pair<int, std::string>> targets = {
        {site.port(), "/en/"},
        {site.port(), "/de/" + SamplePages().front()},
        {site.port(), "/css/output.css"},
        {site.port(), "/robots.txt"},
        {adminPort, "/healthz"}};
    for (const auto& [port, target] : targets) {
      const auto start = Clock::now();
      EXPECT_EQ(ts::Request(port, "GET", target).status, 200) << target;
      EXPECT_LT(Clock::now() - start, 3s) << target;
    }
  }

  // SIGTERM ends the process with status 0 within the grace.
  void ExpectStopWithinTheGrace() {
    const auto start = Clock::now();
    kill(site.process().pid(), SIGTERM);
    EXPECT_EQ(site.process().Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace)),
              0);
    EXPECT_LT(Clock::now() - start, kGrace);
  }

  int adminPort;
  SiteStack site;
};

// Page views that log far more than the pipe, the log's queue and a batch on its way hold
// together: some 4 MB at Debug. Every one is answered.
void FloodTheLog(const SiteStack& site) {
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      try {
        ts::HttpConnection connection(site.port());
        for (int i = 0; i < 250; ++i) {
          if (!connection.Send("GET /en/ HTTP/1.1\r\nHost: t\r\n\r\n") ||
              connection.Read(false, 5s).status != 200) {
            ++unanswered;
            return;
          }
        }
      } catch (const std::runtime_error&) {
        ++unanswered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(unanswered.load(), 0) << "connections that stopped being answered";
}

// How many lines the log says it dropped in `text`.
int DroppedCount(const std::string& text) {
  static const std::regex dropped(R"( WARN log lines dropped count=(\d+) stream=std(err|out)\n)");
  int count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), dropped), end; it != end; ++it) {
    count += std::stoi((*it)[1]);
  }
  return count;
}

TEST(LogPipe, UnreadLogHoldsNothingUp) {
  LogPipe pipe;
  PipedSite piped(pipe);
  FloodTheLog(piped.site);
  piped.ExpectServing();
  piped.ExpectStopWithinTheGrace();
}

TEST(LogPipe, LogReadAgainCountsWhatItDroppedAndGoesOn) {
  LogPipe pipe;
  PipedSite piped(pipe);
  FloodTheLog(piped.site);
  ts::PipeReader reader(pipe.TakeReadEnd());
  EXPECT_TRUE(ts::Eventually([&] { return DroppedCount(reader.Text()) > 0; }, 10s));
  // Lines after the count arrive as they are written.
  const size_t counted = reader.Text().size();
  piped.ExpectServing();
  EXPECT_TRUE(ts::Eventually(
      [&] {
        return reader.Text().find("INFO request method=GET path=/robots.txt", counted) !=
               std::string::npos;
      },
      10s));
  piped.ExpectStopWithinTheGrace();
  const std::string log = reader.Finish();
  EXPECT_NE(log.find(" INFO Server stopped\n"), std::string::npos) << "the last line got lost";
  // A page view writes some 30 lines: 1000 views write far more than came through.
  EXPECT_GT(DroppedCount(log), 1000);
}

// Reads the first 100 bytes of `fd` (or what comes within a few seconds) and closes it.
void ReadLikeHead(int fd) {
  char buf[100];
  for (size_t got = 0; got < sizeof buf;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
}

TEST(LogPipe, ReaderThatGoesAwayEndsNothing) {
  LogPipe pipe;
  std::jthread head(ReadLikeHead, pipe.TakeReadEnd());
  // The start-up lines alone are more than 100 bytes: the binary writes into a closed pipe
  // before it serves.
  PipedSite piped(pipe);
  head.join();
  FloodTheLog(piped.site);
  piped.ExpectServing();
  piped.ExpectStopWithinTheGrace();
}

}  // namespace
}  // namespace morgenfeld::e2e
