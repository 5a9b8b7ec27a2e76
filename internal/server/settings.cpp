#include "internal/server/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/platform/codec/duration.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::server {
namespace {

namespace errors = platform::errors;
using std::chrono::nanoseconds;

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

// The levels by their names in LOG_LEVEL.
constexpr std::pair<std::string_view, platform::log::Level> kLevels[] = {
    {"debug", platform::log::Level::Debug},
    {"info", platform::log::Level::Info},
    {"warn", platform::log::Level::Warn},
    {"error", platform::log::Level::Error},
};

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

// The variables as given, before they are checked: an empty one keeps the default.
struct Raw {
  std::string logLevel = "debug";
  std::string siteMode = "placeholder";
  std::string refreshPeriod = "5h";
  std::string watchPeriod = "60s";
  std::string shutdownGrace = "10s";
  std::string adminAddr;
  std::string answerMemory = "64MiB";
};

errors::Error parseLevel(const std::string& text, Settings& out) {
  for (const auto& [name, level] : kLevels) {
    if (name == text) {
      out.logLevel = level;
      return {};
    }
  }
  return errors::New(fmt::format("LOG_LEVEL must be debug, info, warn or error, not \"{}\"", text));
}

errors::Error parseMode(const std::string& text, Settings& out) {
  if (text == "placeholder") {
    out.siteMode = SiteMode::Placeholder;
  } else if (text == "content") {
    out.siteMode = SiteMode::Content;
  } else {
    return errors::New(fmt::format("SITE_MODE must be placeholder or content, not \"{}\"", text));
  }
  return {};
}

errors::Error checkOrigin(const std::string& origin) {
  if (origin.starts_with("https://") || origin.starts_with("http://")) return {};
  return errors::New(
      fmt::format("SITE_ORIGIN must be an http or https origin, not \"{}\"", origin));
}

errors::Error parsePeriods(const Raw& raw, Settings& out) {
  const std::optional<nanoseconds> refresh = durationOf(raw.refreshPeriod);
  if (!refresh || *refresh < std::chrono::seconds(1)) {
    return errors::New(
        fmt::format("REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"{}\"",
                    raw.refreshPeriod));
  }
  const std::optional<nanoseconds> watch = durationOf(raw.watchPeriod);
  if (!watch || *watch < std::chrono::seconds(1)) {
    return errors::New(
        fmt::format("WATCH_PERIOD must be a duration of at least 1s, such as 60s, not \"{}\"",
                    raw.watchPeriod));
  }
  const std::optional<nanoseconds> grace = durationOf(raw.shutdownGrace);
  if (!grace || *grace < nanoseconds(0)) {
    return errors::New(fmt::format(
        "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"{}\"",
        raw.shutdownGrace));
  }
  out.refreshPeriod = *refresh;
  out.watchPeriod = *watch;
  out.shutdownGrace = *grace;
  return {};
}

// A size in bytes: digits, then nothing or "B" for bytes, or "KiB", "MiB", "GiB" (also "K", "M",
// "G") for units of 1024; none when the text is anything else or the size passes 64 bits.
std::optional<uint64_t> sizeOf(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  int shift = -1;
  if (unit.empty() || unit == "B") shift = 0;
  if (unit == "K" || unit == "KiB") shift = 10;
  if (unit == "M" || unit == "MiB") shift = 20;
  if (unit == "G" || unit == "GiB") shift = 30;
  if (shift < 0 || (shift > 0 && n > (UINT64_MAX >> shift))) return std::nullopt;
  return n << shift;
}

errors::Error parseAnswerMemory(const std::string& text, Settings& out) {
  const std::optional<uint64_t> size = sizeOf(text);
  if (!size) {
    return errors::New(
        fmt::format("ANSWER_MEMORY must be a size such as 64MiB, or 0 for none, not \"{}\"", text));
  }
  out.answerMemory = *size;
  return {};
}

errors::Error parseAdmin(const std::string& addr, Settings& out) {
  if (addr.empty()) return {};
  if (addr.find(':') == std::string::npos) {
    return errors::New(fmt::format("ADMIN_ADDR must be HOST:PORT, not \"{}\"", addr));
  }
  if (out.adminToken.empty() && !internalHost(addr)) {
    return errors::New(fmt::format(
        "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not \"{}\"",
        addr));
  }
  out.adminAddr = addr;
  return {};
}

// The variable `name` into `out`, unless it is empty.
void read(const Lookup& lookup, const char* name, std::string& out) {
  std::string value = lookup(name);
  if (!value.empty()) out = std::move(value);
}

// The comma-separated items of the variable `name`, without the spaces around them and without
// empty ones, into `out`, unless there are none.
void readList(const Lookup& lookup, const char* name, std::vector<std::string>& out) {
  std::vector<std::string> items;
  const std::string value = lookup(name);
  for (size_t start = 0; start <= value.size();) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string_view item =
        platform::strings::TrimSpace(std::string_view(value).substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  if (!items.empty()) out = std::move(items);
}

}  // namespace

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int64_t portFromEnv(std::string_view value) {
  int64_t port = parsePort(value);
  return port == 0 ? defaultPort : port;
}

errors::Result<Settings> SettingsFromEnv(const Lookup& lookup) {
  Settings s;
  Raw raw;
  s.port = portFromEnv(lookup("PORT"));
  read(lookup, "TEST_PW", s.webdavPassword);
  readList(lookup, "VALKEY_ADDR", s.valkeyAddrs);
  read(lookup, "VALKEY_PASSWORD", s.valkeyPassword);
  read(lookup, "WEBDAV_ORIGIN", s.webdavOrigin);
  read(lookup, "WEBDAV_CA_FILE", s.caFile);
  read(lookup, "CDN_ORIGIN", s.cdnOrigin);
  read(lookup, "PLACEHOLDER_ORIGIN", s.placeholderOrigin);
  read(lookup, "SITE_MODE", raw.siteMode);
  read(lookup, "SITE_NAME", s.siteName);
  read(lookup, "SITE_ORIGIN", s.siteOrigin);
  read(lookup, "LOG_LEVEL", raw.logLevel);
  read(lookup, "REFRESH_PERIOD", raw.refreshPeriod);
  read(lookup, "WATCH_PERIOD", raw.watchPeriod);
  read(lookup, "SHUTDOWN_GRACE", raw.shutdownGrace);
  read(lookup, "ADMIN_ADDR", raw.adminAddr);
  read(lookup, "ADMIN_TOKEN", s.adminToken);
  read(lookup, "ANSWER_MEMORY", raw.answerMemory);
  while (s.siteOrigin.size() > 1 && s.siteOrigin.back() == '/') s.siteOrigin.pop_back();
  if (errors::Error err = parseLevel(raw.logLevel, s)) return err;
  if (errors::Error err = parseMode(raw.siteMode, s)) return err;
  if (errors::Error err = checkOrigin(s.siteOrigin)) return err;
  if (errors::Error err = parsePeriods(raw, s)) return err;
  if (errors::Error err = parseAdmin(raw.adminAddr, s)) return err;
  if (errors::Error err = parseAnswerMemory(raw.answerMemory, s)) return err;
  return s;
}

}  // namespace morgenfeld::server
