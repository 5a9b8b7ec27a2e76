#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>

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
