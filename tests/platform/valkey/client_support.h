// Helpers shared by the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::valkey {

// A client of `addr` made with New, with options that `adjust` may change; a failed New fails
// the test and gives null.
inline std::shared_ptr<Client> Connect(const std::string& addr,
                                       const std::function<void(Options&)>& adjust = nullptr) {
  Options options;
  options.addresses = {addr};
  if (adjust) adjust(options);
  auto [client, err] = Client::New(std::move(options));
  EXPECT_FALSE(err) << err.Message();
  return client;
}

// The text of a reply; an error fails the test.
inline std::string Text(const Reply& reply) {
  auto [value, err] = reply.AsText();
  EXPECT_FALSE(err) << err.Message();
  return value;
}

}  // namespace morgenfeld::platform::valkey
