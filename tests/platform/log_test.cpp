#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace mlog = morgenfeld::platform::log;
namespace errors = morgenfeld::platform::errors;

namespace {

TEST(Log, LineForm) {
  std::string line = mlog::FormatLine(
      "2026/12/20 22:47:43", mlog::Level::Info, "request",
      {{"method", "GET"}, {"path", "/"}, {"duration", std::chrono::nanoseconds(1'234'567)}});
  EXPECT_EQ(line, "2026/12/20 22:47:43 INFO request method=GET path=/ duration=1.234567ms\n");
}

TEST(Log, ValueQuoting) {
  struct Case {
    mlog::Value value;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"gr\u00fc\u00dfe", "gr\u00fc\u00dfe"},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {std::string_view("\xff", 1), "\"\\xff\""},
      {errors::New("ReadStream /a: 404"), "\"ReadStream /a: 404\""},
      {errors::New("404"), "404"},
      {errors::Error(), "<nil>"},
      {std::vector<std::string>{"de", "foo"}, "\"[de foo]\""},
      {std::vector<std::string>{"x"}, "[x]"},
      {int64_t{-3}, "-3"},
      {true, "true"},
      {mlog::Value::Nil(), "<nil>"},
      {mlog::Value::Text("{UID:a Title:b c}"), "\"{UID:a Title:b c}\""},
  };
  for (const auto& c : cases) {
    std::string line = mlog::FormatLine("T", mlog::Level::Debug, "m", {{"k", c.value}});
    EXPECT_EQ(line, std::string("T DEBUG m k=") + c.want + "\n") << c.want;
  }
}

TEST(Log, LevelsAndLocalTime) {
  std::vector<std::string> lines;
  mlog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  mlog::SetLevel(mlog::Level::Info);
  mlog::Debug("hidden");
  mlog::Error("shown", {{"err", errors::New("boom")}});
  mlog::SetLevel(mlog::Level::Debug);
  mlog::Debug("now shown");
  mlog::Warn("warned");
  mlog::SetSink({});
  mlog::SetLevel(mlog::Level::Info);
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (ERROR shown err=boom|DEBUG now shown|WARN warned)\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

}  // namespace

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ExpectWholeOrderedLines(const std::string& captured);

// Many threads logging short and long lines at once, half of them holding their lines and
// flushing them in batches, to a pipe or to a regular file (where a held batch goes out in one
// write of any size): every line reaches standard error whole, each thread's in order; the
// standard output lines held beside them arrive whole too.
std::pair<std::string, std::string> LogConcurrently(bool toFile) {
  const std::string dir = testing::TempDir();
  const std::string errPath = dir + "/log_err.txt";
  const std::string outPath = dir + "/log_out.txt";
  int errFd[2];
  if (toFile) {
    errFd[0] = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    errFd[1] = dup(errFd[0]);
  } else {
    EXPECT_EQ(pipe(errFd), 0);
  }
  const int outFd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const int savedErr = dup(STDERR_FILENO);
  const int savedOut = dup(STDOUT_FILENO);
  dup2(errFd[1], STDERR_FILENO);
  dup2(outFd, STDOUT_FILENO);
  close(errFd[1]);
  close(outFd);
  std::string captured;
  std::thread reader([&] {
    if (toFile) return;
    char buf[65536];
    for (ssize_t n; (n = read(errFd[0], buf, sizeof buf)) > 0;) captured.append(buf, n);
  });
  const std::string longText(6000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      int scheduled = 0;
      if (t % 2 == 0) mlog::HoldLines([](void* n) { ++*static_cast<int*>(n); }, &scheduled);
      for (int i = 0; i < 200; ++i) {
        mlog::Info("line", {{"t", t}, {"i", i}, {"v", i % 7 == 0 ? longText : "y"}});
        mlog::WriteStdout("layout:  true\n");
        if (i % 5 == 4) mlog::FlushHeld();
      }
      mlog::HoldLines(nullptr, nullptr);
      if (t % 2 == 0) {
        EXPECT_EQ(scheduled, 40);
      }
    });
  }
  for (auto& w : writers) w.join();
  dup2(savedErr, STDERR_FILENO);
  dup2(savedOut, STDOUT_FILENO);
  close(savedErr);
  close(savedOut);
  reader.join();
  close(errFd[0]);
  if (toFile) captured = ReadAll(errPath);
  return {captured, ReadAll(outPath)};
}

TEST(Log, ConcurrentLinesStayWhole) {
  for (bool toFile : {false, true}) {
    auto [captured, out] = LogConcurrently(toFile);
    SCOPED_TRACE(toFile ? "regular file" : "pipe");
    std::string wantOut;
    for (int i = 0; i < 8 * 200; ++i) wantOut += "layout:  true\n";
    EXPECT_EQ(out, wantOut);
    ExpectWholeOrderedLines(captured);
  }
}

// Each line a whole "line" record, the lines of each writer in order.
void ExpectWholeOrderedLines(const std::string& captured) {
  const std::string longText(6000, 'x');
  std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  std::regex body(R"(^INFO line t=(\d) i=(\d+) v=(y|x+)$)");
  std::vector<int> next(8, 0);
  size_t lines = 0;
  for (size_t start = 0, end; (end = captured.find('\n', start)) != std::string::npos;
       start = end + 1) {
    ++lines;
    std::string line = captured.substr(start, end - start);
    ASSERT_GT(line.size(), 32u) << "line " << lines;
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 40);
    std::smatch m;
    std::string rest = line.substr(20);
    ASSERT_TRUE(std::regex_match(rest, m, body)) << rest.substr(0, 40);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(m[3], i % 7 == 0 ? longText : "y");
  }
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
