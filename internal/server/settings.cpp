#include "internal/server/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/codec/duration.h"
#include "internal/server/server.h"

namespace morgenfeld::server {
namespace {

// The variable `name` into `out`, unless it is unset or empty.
void read(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') out = value;
}

}  // namespace

Settings FromEnv() {
  Settings s;
  const char* port = std::getenv("PORT");
  s.port = portFromEnv(port != nullptr ? port : "");
  read("TEST_PW", s.webdavPassword);
  read("VALKEY_ADDR", s.valkeyAddr);
  read("VALKEY_PASSWORD", s.valkeyPassword);
  read("WEBDAV_ORIGIN", s.webdavOrigin);
  read("WEBDAV_CA_FILE", s.caFile);
  read("CDN_ORIGIN", s.cdnOrigin);
  read("PLACEHOLDER_ORIGIN", s.placeholderOrigin);
  read("SITE_MODE", s.siteMode);
  read("SITE_NAME", s.siteName);
  read("SITE_ORIGIN", s.siteOrigin);
  read("LOG_LEVEL", s.logLevel);
  read("REFRESH_PERIOD", s.refreshPeriod);
  read("SHUTDOWN_GRACE", s.shutdownGrace);
  read("ADMIN_ADDR", s.adminAddr);
  read("ADMIN_TOKEN", s.adminToken);
  while (s.siteOrigin.size() > 1 && s.siteOrigin.back() == '/') s.siteOrigin.pop_back();
  return s;
}

namespace {

// The levels by their names in LOG_LEVEL.
constexpr std::pair<std::string_view, platform::log::Level> kLevels[] = {
    {"debug", platform::log::Level::Debug},
    {"info", platform::log::Level::Info},
    {"warn", platform::log::Level::Warn},
    {"error", platform::log::Level::Error},
};

const platform::log::Level* levelNamed(std::string_view name) {
  for (const auto& [n, level] : kLevels) {
    if (n == name) return &level;
  }
  return nullptr;
}

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultRefresh = std::chrono::hours(5);
constexpr nanoseconds kDefaultGrace = std::chrono::seconds(10);

// The duration `text` names, or nothing when it names none.
std::optional<nanoseconds> durationOf(const std::string& text) {
  auto [d, err] = platform::codec::ParseDuration(text);
  if (err) return std::nullopt;
  return d;
}

// Whether the IPv4 address `a` (network order) is loopback, private or link-local (RFC 1918,
// RFC 3927): not reachable from the internet.
bool internal4(const in_addr& a) {
  const uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 127 || (ip >> 24) == 10 || (ip >> 20) == (172 << 4 | 1) ||
         (ip >> 16) == (192 << 8 | 168) || (ip >> 16) == (169 << 8 | 254);
}

// The same for IPv6: loopback, unique local (fc00::/7), link-local (fe80::/10), and IPv4-mapped
// addresses by their IPv4 part.
bool internal6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback.data(), 16) == 0) return true;
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4.s_addr, b + 12, 4);
    return internal4(v4);
  }
  return false;
}

// Whether the host of the listen address `addr` ("HOST:PORT", "[V6]:PORT") is an address only
// this machine or its private network can reach. A name other than "localhost", and an empty
// host (every local address), are not.
bool internalHost(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string host(addr.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return internal4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return internal6(v6);
  return false;
}

std::string checkPeriods(const Settings& s) {
  const std::optional<nanoseconds> refresh = durationOf(s.refreshPeriod);
  if (!refresh || *refresh < std::chrono::seconds(1)) {
    return fmt::format("REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"{}\"",
                       s.refreshPeriod);
  }
  const std::optional<nanoseconds> grace = durationOf(s.shutdownGrace);
  if (!grace || *grace < nanoseconds(0)) {
    return fmt::format(
        "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not "
        "\"{}\"",
        s.shutdownGrace);
  }
  return {};
}

std::string checkAdmin(const Settings& s) {
  if (s.adminAddr.empty()) return {};
  if (s.adminAddr.find(':') == std::string::npos) {
    return fmt::format("ADMIN_ADDR must be HOST:PORT, not \"{}\"", s.adminAddr);
  }
  if (s.adminToken.empty() && !internalHost(s.adminAddr)) {
    return fmt::format(
        "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not \"{}\"",
        s.adminAddr);
  }
  return {};
}

}  // namespace

std::chrono::nanoseconds RefreshPeriodOf(const Settings& s) {
  const std::optional<nanoseconds> d = durationOf(s.refreshPeriod);
  return d && *d >= std::chrono::seconds(1) ? *d : kDefaultRefresh;
}

std::chrono::nanoseconds ShutdownGraceOf(const Settings& s) {
  const std::optional<nanoseconds> d = durationOf(s.shutdownGrace);
  return d && *d >= nanoseconds(0) ? *d : kDefaultGrace;
}

platform::log::Level LogLevelOf(const Settings& s) {
  const platform::log::Level* level = levelNamed(s.logLevel);
  return level != nullptr ? *level : platform::log::Level::Debug;
}

std::string CheckSettings(const Settings& s) {
  if (levelNamed(s.logLevel) == nullptr) {
    return fmt::format("LOG_LEVEL must be debug, info, warn or error, not \"{}\"", s.logLevel);
  }
  if (s.siteMode != "placeholder" && s.siteMode != "content") {
    return fmt::format("SITE_MODE must be placeholder or content, not \"{}\"", s.siteMode);
  }
  if (s.siteOrigin.rfind("https://", 0) != 0 && s.siteOrigin.rfind("http://", 0) != 0) {
    return fmt::format("SITE_ORIGIN must be an http or https origin, not \"{}\"", s.siteOrigin);
  }
  if (std::string problem = checkPeriods(s); !problem.empty()) return problem;
  return checkAdmin(s);
}

}  // namespace morgenfeld::server
