#include "internal/server/server.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "internal/platform/log/log.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace mlog = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr int64_t defaultPort = 8080;

int64_t parsePort(std::string_view text) {
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude is read unsigned, so that from_chars sees no sign of its own and "+-1" fails.
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
  if (ec == std::errc::invalid_argument || ptr != end) return 0;
  uint64_t limit = negative ? uint64_t(highest) + 1 : uint64_t(highest);
  if (ec == std::errc::result_out_of_range || magnitude > limit) return negative ? lowest : highest;
  if (negative) return magnitude == limit ? lowest : -int64_t(magnitude);
  return int64_t(magnitude);
}

}  // namespace

int64_t portFromEnv(std::string_view value) {
  int64_t port = parsePort(value);
  return port == 0 ? defaultPort : port;
}

Site NewSite(const Settings& settings) {
  if (std::string problem = CheckSettings(settings); !problem.empty()) {
    mlog::Error("invalid settings", {{"err", problem}});
    std::exit(1);
  }
  Server s;
  s.port = settings.port;
  std::string addr = fmt::format(":{}", s.port);
  http::Handler root = s.RegisterRoutes(settings);
  return Site{http::Server(std::move(addr), std::move(root),
                           http::Timeouts{.read = 10s, .write = 30s, .idle = 60s}),
              std::move(s.store), std::move(s.requests)};
}

}  // namespace morgenfeld::server
