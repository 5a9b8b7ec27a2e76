#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/pipe_reader.h"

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

// A value past 1 KiB keeps its first 1 KiB, cut before a character that would be split, and says
// how many bytes it left out; the line stays one line whatever the value holds.
TEST(Log, LongValuesAreCapped) {
  const std::string kib(1024, 'a');
  const std::string mib(1 << 20, 'b');
  const std::string cut = "\u2026[truncated ";
  struct Case {
    const char* name;
    std::string text;
    bool error;
    std::string want;
  } cases[] = {
      {"at the cap", kib, false, kib},
      {"one byte past", kib + "c", false, "\"" + kib + cut + "1 bytes]\""},
      {"a megabyte past", kib + mib, false, "\"" + kib + cut + "1048576 bytes]\""},
      {"an error's text", kib + mib, true, "\"" + kib + cut + "1048576 bytes]\""},
      {"a character at the cut", std::string(1023, 'a') + "\u00e4zz", false,
       "\"" + std::string(1023, 'a') + cut + "4 bytes]\""},
      {"no character boundary near the cut", std::string(1020, 'a') + std::string(6, '\x80'), false,
       "\"" + std::string(1020, 'a') + "\\x80\\x80\\x80\\x80" + cut + "2 bytes]\""},
      {"line feeds before and after the cut", std::string(1023, 'a') + "\n" + std::string(9, '\n'),
       false, "\"" + std::string(1023, 'a') + "\\n" + cut + "9 bytes]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mlog::Value value =
        c.error ? mlog::Value(errors::New(c.text)) : mlog::Value(std::string_view(c.text));
    const std::string line = mlog::FormatLine("T", mlog::Level::Info, "m", {{"k", value}});
    EXPECT_TRUE(line == "T INFO m k=" + c.want + "\n") << line.size() << " bytes";
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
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
  // Six values of the longest size a line keeps whole: a line past PIPE_BUF.
  const std::string longText(1000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      int scheduled = 0;
      if (t % 2 == 0) mlog::HoldLines([](void* n) { ++*static_cast<int*>(n); }, &scheduled);
      for (int i = 0; i < 200; ++i) {
        const std::string_view v = i % 7 == 0 ? std::string_view(longText) : "y";
        mlog::Info(
            "line",
            {{"t", t}, {"i", i}, {"a", v}, {"b", v}, {"c", v}, {"d", v}, {"e", v}, {"f", v}});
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
  // Lines for the pipe go out from the log's own thread: they must be out before it is gone.
  EXPECT_TRUE(mlog::Drain(std::chrono::seconds(10)));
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
  const std::string longText(1000, 'x');
  std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  std::regex body(R"(^INFO line t=(\d) i=(\d+) a=(y|x+) b=\3 c=\3 d=\3 e=\3 f=\3$)");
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

namespace {

// Checks the lines of standard error written while some were dropped: "line" records in order,
// each gap where lines are missing holding the line that counts them. Returns how many lines
// of standard output the counts on standard error name.
int ExpectLinesOrCounted(const std::string& text, int lines) {
  static const std::regex dropped(R"( WARN log lines dropped count=(\d+) stream=(\w+)$)");
  static const std::regex record(R"( INFO line i=(\d+) pad=p+$)");
  std::istringstream in(text);
  int next = 0;
  int errCounted = 0;
  int outCounted = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, dropped)) {
      (m[2] == "stderr" ? errCounted : outCounted) += std::stoi(m[1]);
      if (m[2] == "stderr") next += std::stoi(m[1]);
      continue;
    }
    EXPECT_TRUE(std::regex_search(line, m, record)) << line.substr(0, 80);
    EXPECT_EQ(std::stoi(m[1]), next) << "a gap without its count";
    ++next;
  }
  EXPECT_EQ(next, lines) << "lines neither written nor counted";
  EXPECT_GT(errCounted, 0);
  return outCounted;
}

// Standard error and standard output into pipes that nobody reads: writing goes on without a
// wait. Once the pipes are read, each stream holds its first lines whole and in order, up to
// where its queue was full, and standard error holds a line for each stream that counts the rest.
TEST(Log, LinesTheReaderMissesAreCountedOnStandardError) {
  using namespace std::chrono_literals;
  int err[2];
  int out[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int savedErr = dup(STDERR_FILENO);
  const int savedOut = dup(STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  dup2(out[1], STDOUT_FILENO);
  close(err[1]);
  close(out[1]);
  // Some 3 MB on each stream, well past its queue and its pipe.
  constexpr int kLines = 30000;
  const std::string pad(80, 'p');
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      mlog::Info("line", {{"i", i}, {"pad", pad}});
      mlog::WriteStdout("out " + std::to_string(i) + " " + pad + "\n");
    }
  });
  const bool returned = writing.wait_for(20s) == std::future_status::ready;
  morgenfeld::testsupport::PipeReader errReader(err[0]);
  morgenfeld::testsupport::PipeReader outReader(out[0]);
  writing.wait();
  EXPECT_TRUE(mlog::Drain(10s));
  dup2(savedErr, STDERR_FILENO);
  dup2(savedOut, STDOUT_FILENO);
  close(savedErr);
  close(savedOut);
  EXPECT_TRUE(returned) << "the writes waited for the readers";

  const int outCounted = ExpectLinesOrCounted(errReader.Finish(), kLines);
  // Standard output's own lines in order, the count of those missing on standard error.
  std::istringstream outText(outReader.Finish());
  int outKept = 0;
  int last = -1;
  for (std::string line; std::getline(outText, line); ++outKept) {
    ASSERT_EQ(line.rfind("out ", 0), 0u) << line.substr(0, 80);
    const int i = std::stoi(line.substr(4));
    EXPECT_GT(i, last);
    last = i;
  }
  EXPECT_GT(outCounted, 0);
  EXPECT_EQ(outKept + outCounted, kLines);
}

}  // namespace
