#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/server/server.h"

namespace {

using morgenfeld::server::portFromEnv;

TEST(PortFromEnv, Table) {
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"", 8080},
      {"abc", 8080},
      {" 8081", 8080},
      {"8081 ", 8080},
      {"0", 8080},
      {"-0", 8080},
      {"+", 8080},
      {"-", 8080},
      {"+-1", 8080},
      {"--1", 8080},
      {"0x50", 8080},
      {"1e3", 8080},
      {"1_000", 8080},
      {"8081", 8081},
      {"+8081", 8081},
      {"08081", 8081},
      {"-1", -1},
      {"65536", 65536},
      {"9223372036854775807", highest},
      {"9223372036854775808", highest},
      {"123456789012345678901234567890", highest},
      {"-9223372036854775808", lowest},
      {"-9223372036854775809", lowest},
      {"-123456789012345678901234567890", lowest},
      {"99999999999999999999x", 8080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portFromEnv(c.value), c.want) << "PORT=\"" << c.value << "\"";
  }
}

}  // namespace
