#include "internal/platform/valkey/reader.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>

#include "tests/support/regressions.h"

namespace {

using morgenfeld::platform::valkey::kMaxArrayElements;
using morgenfeld::platform::valkey::NewReader;

// Feeds `stream` to a fresh bounded reader; the number of whole replies it gave, or -1 once it
// failed.
int RepliesOf(const std::string& stream) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(NewReader(), redisReaderFree);
  redisReaderFeed(reader.get(), stream.data(), stream.size());
  for (int replies = 0;; ++replies) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK) return -1;
    if (reply == nullptr) return replies;
    freeReplyObject(reply);
  }
}

TEST(ValkeyReader, ArraysBeyondTheBoundFailWithoutAllocating) {
  const std::string bound = std::to_string(kMaxArrayElements);
  const std::string beyond = std::to_string(kMaxArrayElements + 1);
  struct Case {
    std::string stream;
    int want;
  };
  const Case cases[] = {
      {"*2\r\n:1\r\n$1\r\nx\r\n+OK\r\n", 2},
      {"*-1\r\n*0\r\n", 2},
      {"*" + bound + "\r\n", 0},  // allowed; waits for its elements
      {"*" + beyond + "\r\n", -1},
      {"*2147483647\r\n", -1},
      {"*1\r\n*" + beyond + "\r\n", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepliesOf(c.stream), c.want) << c.stream.substr(0, 20);
  }
}

// The inputs the fuzz target keeps: the first byte is its piece size, the rest the stream.
TEST(ValkeyReader, ReplaysFuzzRegressions) {
  for (const auto& [name, bytes] : morgenfeld::fuzz::RegressionInputs("valkey_reply")) {
    EXPECT_EQ(RepliesOf(bytes.substr(1)), -1) << name;
  }
}

}  // namespace
