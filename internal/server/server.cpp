/*
 * Builds the public server in one step: a temporary record collects what route registration makes,
 * and its contents then move into the returned Site.
 */
#include "internal/server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace morgenfeld::server {

namespace http = platform::http;
using namespace std::chrono_literals;

platform::errors::Result<std::unique_ptr<Site>> NewSite(const Settings& settings) {
  Server s;
  s.port = settings.port;
  std::string addr = fmt::format(":{}", s.port);
  auto [root, err] = s.RegisterRoutes(settings);
  if (err) return err;
  // The record's fields are moved out only now, since RegisterRoutes is what fills them.
  return std::make_unique<Site>(
      Site{http::Server(std::move(addr), std::move(root),
                        http::Timeouts{.read = 10s, .write = 30s, .idle = 60s}),
           std::move(s.store), std::move(s.requests), std::move(s.preview), std::move(s.answers)});
}

}  // namespace morgenfeld::server
