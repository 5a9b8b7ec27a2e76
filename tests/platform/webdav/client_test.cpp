#include <gtest/gtest.h>

#include "internal/platform/webdav/webdav.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::platform::webdav {
namespace {

TEST(ClientConnect, SucceedsOnlyWith2xxFromTheRootFolder) {
  testsupport::WebDavServer server;
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/dav";
  struct Case {
    std::string root, password, want;
  };
  const Case cases[] = {
      {server.endpoint(), server.password(), ""},
      {server.endpoint() + "/", server.password(), ""},
      {server.endpoint(), "not-the-pw-77",
       "webdav: OPTIONS " + server.endpoint() + "/ answered 401"},
      {refused, "not-the-pw-77", "(OPTIONS " + refused + "/)"},
  };
  for (const auto& c : cases) {
    errors::Error err = New(c.root, "test", c.password)->Connect();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.root << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.root;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("not-the-pw-77"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace morgenfeld::platform::webdav
