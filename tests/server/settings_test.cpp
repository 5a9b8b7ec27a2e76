#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "internal/server/server.h"
#include "internal/server/settings.h"

namespace {

using morgenfeld::server::FromEnv;
using morgenfeld::server::portFromEnv;
using morgenfeld::server::Settings;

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

const char* const kVariables[] = {
    "PORT",          "TEST_PW",        "VALKEY_ADDR", "VALKEY_PASSWORD",
    "WEBDAV_ORIGIN", "WEBDAV_CA_FILE", "CDN_ORIGIN",  "PLACEHOLDER_ORIGIN",
    "SITE_MODE",     "SITE_NAME",      "SITE_ORIGIN", "LOG_LEVEL"};

// Sets exactly the given variables of the settings, for the life of the value; the others are
// removed, and all of them are put back as they were afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      auto it = values.find(name);
      if (it == values.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }
  ~Environment() {
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(FromEnv, Table) {
  const Settings defaults;
  Settings everything;
  everything.port = 8081;
  everything.webdavPassword = "pw with spaces";
  everything.valkeyAddr = "10.0.0.5:6380";
  everything.valkeyPassword = "secret";
  everything.webdavOrigin = "https://cloud.example.org/";
  everything.caFile = "/etc/extra-ca.pem";
  everything.cdnOrigin = "http://127.0.0.1:9";
  everything.placeholderOrigin = "http://127.0.0.1:10/";
  everything.siteMode = "content";
  everything.siteName = "Mein Garten";
  everything.siteOrigin = "https://garten.example";
  everything.logLevel = "warn";
  Settings invalidPort = defaults;
  invalidPort.port = 65536;

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Settings want;
  } cases[] = {
      {"nothing set", {}, defaults},
      {"all empty",
       {{"PORT", ""},
        {"TEST_PW", ""},
        {"VALKEY_ADDR", ""},
        {"VALKEY_PASSWORD", ""},
        {"WEBDAV_ORIGIN", ""},
        {"WEBDAV_CA_FILE", ""},
        {"CDN_ORIGIN", ""},
        {"PLACEHOLDER_ORIGIN", ""}},
       defaults},
      {"everything set",
       {{"PORT", "+8081"},
        {"TEST_PW", "pw with spaces"},
        {"VALKEY_ADDR", "10.0.0.5:6380"},
        {"VALKEY_PASSWORD", "secret"},
        {"WEBDAV_ORIGIN", "https://cloud.example.org/"},
        {"WEBDAV_CA_FILE", "/etc/extra-ca.pem"},
        {"CDN_ORIGIN", "http://127.0.0.1:9"},
        {"PLACEHOLDER_ORIGIN", "http://127.0.0.1:10/"},
        {"SITE_MODE", "content"},
        {"SITE_NAME", "Mein Garten"},
        {"SITE_ORIGIN", "https://garten.example/"},
        {"LOG_LEVEL", "warn"}},
       everything},
      {"unusable port", {{"PORT", "abc"}}, defaults},
      {"port beyond the valid range", {{"PORT", "65536"}}, invalidPort},
  };
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.webdavPassword, "");
  EXPECT_EQ(defaults.valkeyAddr, "127.0.0.1:6379");
  EXPECT_EQ(defaults.valkeyPassword, "");
  EXPECT_EQ(defaults.webdavOrigin, "https://localhost");
  EXPECT_EQ(defaults.caFile, "");
  EXPECT_EQ(defaults.cdnOrigin, "https://cdn.jsdelivr.net");
  EXPECT_EQ(defaults.placeholderOrigin, "https://picsum.photos");
  EXPECT_EQ(defaults.siteMode, "placeholder");
  EXPECT_EQ(defaults.siteName, "morgenfeld");
  EXPECT_EQ(defaults.siteOrigin, MORGENFELD_SITE_ORIGIN);
  EXPECT_EQ(defaults.logLevel, "debug");
  for (const Case& c : cases) {
    Environment env(c.env);
    const Settings got = FromEnv();
    EXPECT_EQ(got.port, c.want.port) << c.name;
    EXPECT_EQ(got.webdavPassword, c.want.webdavPassword) << c.name;
    EXPECT_EQ(got.valkeyAddr, c.want.valkeyAddr) << c.name;
    EXPECT_EQ(got.valkeyPassword, c.want.valkeyPassword) << c.name;
    EXPECT_EQ(got.webdavOrigin, c.want.webdavOrigin) << c.name;
    EXPECT_EQ(got.caFile, c.want.caFile) << c.name;
    EXPECT_EQ(got.cdnOrigin, c.want.cdnOrigin) << c.name;
    EXPECT_EQ(got.placeholderOrigin, c.want.placeholderOrigin) << c.name;
    EXPECT_EQ(got.siteMode, c.want.siteMode) << c.name;
    EXPECT_EQ(got.siteName, c.want.siteName) << c.name;
    EXPECT_EQ(got.siteOrigin, c.want.siteOrigin) << c.name;
    EXPECT_EQ(got.logLevel, c.want.logLevel) << c.name;
  }
}

TEST(LogLevelOf, NamesTheMinimumLevel) {
  using morgenfeld::platform::log::Level;
  struct Case {
    std::string name;
    Level level;
    bool valid;
  } cases[] = {
      {"debug", Level::Debug, true}, {"info", Level::Info, true},
      {"warn", Level::Warn, true},   {"error", Level::Error, true},
      {"INFO", Level::Debug, false}, {"verbose", Level::Debug, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.logLevel = c.name;
    EXPECT_EQ(morgenfeld::server::LogLevelOf(s), c.level) << c.name;
    EXPECT_EQ(morgenfeld::server::CheckSettings(s).empty(), c.valid) << c.name;
  }
}

TEST(CheckSettings, RefusesWhatCannotBeServed) {
  struct Case {
    std::string mode, origin, problem;
  } cases[] = {
      {"placeholder", "https://a.example", ""},
      {"content", "http://127.0.0.1:8080", ""},
      {"Content", "https://a.example", "SITE_MODE must be placeholder or content, not \"Content\""},
      {"content", "a.example", "SITE_ORIGIN must be an http or https origin, not \"a.example\""},
  };
  for (const Case& c : cases) {
    Settings s;
    s.siteMode = c.mode;
    s.siteOrigin = c.origin;
    EXPECT_EQ(morgenfeld::server::CheckSettings(s), c.problem) << c.mode << " " << c.origin;
  }
}

}  // namespace
