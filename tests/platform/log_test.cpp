#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

// Many threads logging short and long lines at once, half of them holding their lines and
// flushing them in batches: every line reaches standard error whole, each thread's in order.
TEST(Log, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) captured.append(buf, n);
  });
  const std::string longText(6000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      int scheduled = 0;
      if (t % 2 == 0) mlog::HoldLines([](void* n) { ++*static_cast<int*>(n); }, &scheduled);
      for (int i = 0; i < 200; ++i) {
        mlog::Info("line", {{"t", t}, {"i", i}, {"v", i % 7 == 0 ? longText : "y"}});
        if (i % 5 == 4) mlog::FlushHeld();
      }
      mlog::HoldLines(nullptr, nullptr);
      if (t % 2 == 0) {
        EXPECT_EQ(scheduled, 40);
      }
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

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
