#include "internal/server/settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <utility>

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

}  // namespace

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
  return {};
}

}  // namespace morgenfeld::server
