#include "internal/platform/log/line_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipe_reader.h"

namespace morgenfeld::platform::log {
namespace {

using namespace std::chrono_literals;
using testsupport::PipeReader;

// What the writer writes to, with a small buffer, so that a reader that takes nothing soon holds
// the writer up: a pipe (a terminal, `| tee`) or a local socket (journald).
enum class Kind { kPipe, kSocket };
constexpr Kind kKinds[] = {Kind::kPipe, Kind::kSocket};

const char* Name(Kind kind) { return kind == Kind::kPipe ? "pipe" : "socket"; }

struct Channel {
  explicit Channel(Kind kind) {
    if (kind == Kind::kPipe) {
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
      return;
    }
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int size = 4096;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Channel() {
    if (fds[1] >= 0) close(fds[1]);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The read end belongs to whoever reads it (a PipeReader closes it).
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  // Closes the write end, so that the reader sees the end once it has read everything.
  void CloseWriteEnd() {
    close(fds[1]);
    fds[1] = -1;
  }

  int fds[2] = {-1, -1};
};

LineWriter::Options Counted(size_t capacity) {
  return {.capacity = capacity,
          .droppedLine = [](uint64_t n) { return "dropped " + std::to_string(n) + "\n"; }};
}

// Runs `put` on a thread of its own; whether it returned within a time that no wait for a
// reader would take (the thread goes on until a reader lets it finish).
bool ReturnsAtOnce(std::future<void>& running, std::function<void()> put) {
  running = std::async(std::launch::async, std::move(put));
  return running.wait_for(20s) == std::future_status::ready;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A reader that takes nothing: Put returns at once all the same, lines past the queue are dropped
// and counted, Drain says the lines did not get out. Once the reader reads, the lines come whole
// and in order, and where some are missing a line counts them (there may be several gaps: a
// writer that falls behind drops lines too), then comes what was put after.
void ExpectDropsCounted(Kind kind) {
  Channel pipe(kind);
  // Some 100 KB: far more than the pipe, the queue and the batch being written hold together.
  constexpr int kLines = 2000;
  const std::string pad(40, 'p');
  std::optional<PipeReader> reader;
  {
    LineWriter writer(pipe.writeEnd(), Counted(8192));
    std::future<void> running;
    EXPECT_TRUE(ReturnsAtOnce(running, [&] {
      for (int i = 0; i < kLines; ++i) writer.Put("line " + std::to_string(i) + pad + "\n");
    }));
    EXPECT_FALSE(writer.Drain(100ms));
    reader.emplace(pipe.readEnd());
    running.wait();
    EXPECT_TRUE(writer.Drain(10s));
    writer.Put("after\n");
    EXPECT_TRUE(writer.Drain(10s));
  }
  pipe.CloseWriteEnd();
  const std::vector<std::string> lines = Lines(reader->Finish());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  const std::regex dropped(R"(dropped (\d+))");
  int next = 0;
  int counted = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, dropped)) {
      next += std::stoi(m[1]);
      counted += std::stoi(m[1]);
      continue;
    }
    ASSERT_EQ(lines[i], "line " + std::to_string(next) + pad) << "line " << i;
    ++next;
  }
  EXPECT_EQ(next, kLines) << "lines neither written nor counted";
  EXPECT_GT(counted, 0);
}

TEST(LineWriter, DropsAndCountsWhileTheReaderTakesNothing) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    ExpectDropsCounted(kind);
  }
}

// Threads that put short lines and lines longer than PIPE_BUF, to a reader too slow for them:
// each line that arrives is whole, each thread's lines arrive in order, and the counts add up to
// every line put.
void ExpectWholeAndInOrder(Kind kind) {
  Channel pipe(kind);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string longText(6000, 'x');
  PipeReader reader(pipe.readEnd(), 1ms);
  {
    LineWriter writer(pipe.writeEnd(), Counted(64 * 1024));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string& v = i % 7 == 0 ? longText : "y";
          writer.Put("t=" + std::to_string(t) + " i=" + std::to_string(i) + " v=" + v + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(writer.Drain(30s));
  }
  pipe.CloseWriteEnd();
  const std::regex line(R"(t=(\d) i=(\d+) v=(y|x+))");
  const std::regex dropped(R"(dropped (\d+))");
  std::vector<int> last(kThreads, -1);
  int kept = 0;
  int counted = 0;
  for (const std::string& l : Lines(reader.Finish())) {
    std::smatch m;
    if (std::regex_match(l, m, dropped)) {
      counted += std::stoi(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    EXPECT_EQ(m[3], i % 7 == 0 ? longText : "y");
    ++kept;
  }
  EXPECT_EQ(kept + counted, kThreads * kLines);
}

TEST(LineWriter, LinesOfManyThreadsStayWholeAndInOrder) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    ExpectWholeAndInOrder(kind);
  }
}

// A regular file, and a socket with room, take every line at once: it is there when Put returns,
// with nothing to wait for.
TEST(LineWriter, FileAndSocketTakeLinesAtOnce) {
  std::string path = testing::TempDir() + "/line_writer-XXXXXX";
  const int file = mkostemp(path.data(), O_CLOEXEC);
  ASSERT_GE(file, 0);
  unlink(path.c_str());
  Channel socket(Kind::kSocket);
  struct Case {
    const char* name;
    int fd;
    std::function<std::string()> written;
  } cases[] = {
      {"regular file", file,
       [file] {
         char buf[4096];
         const ssize_t n = pread(file, buf, sizeof buf, 0);
         return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
       }},
      {"socket", socket.writeEnd(),
       [&socket, got = std::string()]() mutable {
         char buf[4096];
         const ssize_t n = recv(socket.readEnd(), buf, sizeof buf, MSG_DONTWAIT);
         if (n > 0) got.append(buf, static_cast<size_t>(n));
         return got;
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineWriter writer(c.fd, Counted(64));
    std::string want;
    for (int i = 0; i < 100; ++i) {
      const std::string l = "line " + std::to_string(i) + "\n";
      writer.Put(l);
      want += l;
      ASSERT_EQ(c.written(), want);
    }
  }
  close(file);
  close(socket.readEnd());
}

// A reader that has gone: the writes fail (no SIGPIPE ends this process, which does not ignore
// it) and the lines count as gone, so that Drain returns; nothing waits.
TEST(LineWriter, ClosedReaderNeitherEndsNorHoldsUpTheProcess) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    Channel pipe(kind);
    close(pipe.readEnd());
    LineWriter writer(pipe.writeEnd(), Counted(8192));
    std::future<void> running;
    EXPECT_TRUE(ReturnsAtOnce(running, [&] {
      for (int i = 0; i < 1000; ++i) writer.Put("line " + std::to_string(i) + "\n");
    }));
    EXPECT_TRUE(writer.Drain(10s));
  }
}

}  // namespace
}  // namespace morgenfeld::platform::log
