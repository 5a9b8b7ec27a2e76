// The wire form of commands, against hiredis's own formatter.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/valkey/dial.h"

namespace morgenfeld::platform::valkey {
namespace {

// Words are passed as pointers with separate lengths, so a NUL byte or an empty word survives. The
// pointers lead into the caller's strings, which must stay unchanged until the command is
// formatted.
std::string HiredisForm(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(words.size()), argv.data(), lens.data());
  // hiredis allocates the buffer; the copy takes the returned length because the command may
  // contain NUL bytes.
  std::string out(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
  return out;
}

TEST(ValkeyCommand, IsWrittenAsHiredisWritesItAndAppended) {
  // The fixed seed repeats the same commands on each run.
  std::mt19937 rng(3);
  std::vector<std::vector<std::string>> commands = {
      {"PING"},
      {"GET", "webdav:read:/p/index.en.md"},
      {"SET", "k", "", "EX", "90000"},
      {"SET", std::string("\0\r\n", 3), std::string(70000, 'v')},
  };
  // Each command gets 1 to 12 words of 0 to 199 arbitrary bytes.
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> words(1 + rng() % 12);
    for (auto& w : words) {
      w.resize(rng() % 200);
      for (auto& c : w) c = static_cast<char>(rng());
    }
    commands.push_back(std::move(words));
  }
  // Starting both from the same text shows that AppendCommand keeps what the buffer already held.
  std::string out = "earlier";
  std::string want = "earlier";
  for (const auto& words : commands) {
    const std::vector<std::string_view> views(words.begin(), words.end());
    AppendCommand(out, views);
    want += HiredisForm(words);
  }
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace morgenfeld::platform::valkey
