#include <gtest/gtest.h>

#include <chrono>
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
    "PORT",           "TEST_PW",        "VALKEY_ADDR", "VALKEY_PASSWORD",
    "WEBDAV_ORIGIN",  "WEBDAV_CA_FILE", "CDN_ORIGIN",  "PLACEHOLDER_ORIGIN",
    "SITE_MODE",      "SITE_NAME",      "SITE_ORIGIN", "LOG_LEVEL",
    "REFRESH_PERIOD", "SHUTDOWN_GRACE", "ADMIN_ADDR",  "ADMIN_TOKEN"};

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
  everything.refreshPeriod = "30m";
  everything.shutdownGrace = "25s";
  everything.adminAddr = "127.0.0.1:9090";
  everything.adminToken = "t0ken";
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
        {"LOG_LEVEL", "warn"},
        {"REFRESH_PERIOD", "30m"},
        {"SHUTDOWN_GRACE", "25s"},
        {"ADMIN_ADDR", "127.0.0.1:9090"},
        {"ADMIN_TOKEN", "t0ken"}},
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
  EXPECT_EQ(defaults.refreshPeriod, "5h");
  EXPECT_EQ(defaults.shutdownGrace, "10s");
  EXPECT_EQ(defaults.adminAddr, "");
  EXPECT_EQ(defaults.adminToken, "");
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
    EXPECT_EQ(got.refreshPeriod, c.want.refreshPeriod) << c.name;
    EXPECT_EQ(got.shutdownGrace, c.want.shutdownGrace) << c.name;
    EXPECT_EQ(got.adminAddr, c.want.adminAddr) << c.name;
    EXPECT_EQ(got.adminToken, c.want.adminToken) << c.name;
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

TEST(CheckSettings, PeriodsAndTheAdminAddress) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    std::string refresh, grace, adminAddr, adminToken, problem;
  } cases[] = {
      {"5h", "10s", "", "", ""},
      {"1s", "0s", "127.0.0.1:9090", "", ""},
      {"1h30m", "2.5s", "[::1]:9090", "", ""},
      {"30m", "10s", "localhost:9090", "", ""},
      {"30m", "10s", "10.1.2.3:9090", "", ""},
      {"30m", "10s", "172.31.0.1:9090", "", ""},
      {"30m", "10s", "192.168.0.7:9090", "", ""},
      {"30m", "10s", "[fd00::1]:9090", "", ""},
      {"30m", "10s", "[::ffff:127.0.0.1]:9090", "", ""},
      {"30m", "10s", "0.0.0.0:9090", "a-token", ""},
      {"999ms", "10s", "", "",
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"999ms\""},
      {"5", "10s", "", "",
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"5\""},
      {"-1h", "10s", "", "",
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"-1h\""},
      {"5h", "-1s", "", "",
       "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"-1s\""},
      {"5h", "soon", "", "",
       "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"soon\""},
      {"5h", "10s", "9090", "", "ADMIN_ADDR must be HOST:PORT, not \"9090\""},
      {"5h", "10s", ":9090", "",
       "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not \":9090\""},
      {"5h", "10s", "0.0.0.0:9090", "",
       "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not "
       "\"0.0.0.0:9090\""},
      {"5h", "10s", "172.32.0.1:9090", "",
       "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not "
       "\"172.32.0.1:9090\""},
      {"5h", "10s", "[2001:db8::1]:9090", "",
       "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not "
       "\"[2001:db8::1]:9090\""},
      {"5h", "10s", "admin.example:9090", "",
       "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not "
       "\"admin.example:9090\""},
  };
  for (const Case& c : cases) {
    Settings s;
    s.refreshPeriod = c.refresh;
    s.shutdownGrace = c.grace;
    s.adminAddr = c.adminAddr;
    s.adminToken = c.adminToken;
    EXPECT_EQ(morgenfeld::server::CheckSettings(s), c.problem)
        << c.refresh << " " << c.grace << " " << c.adminAddr;
  }
  Settings s;
  EXPECT_EQ(morgenfeld::server::RefreshPeriodOf(s), hours(5));
  EXPECT_EQ(morgenfeld::server::ShutdownGraceOf(s), seconds(10));
  s.refreshPeriod = "1s";
  s.shutdownGrace = "0s";
  EXPECT_EQ(morgenfeld::server::RefreshPeriodOf(s), seconds(1));
  EXPECT_EQ(morgenfeld::server::ShutdownGraceOf(s), seconds(0));
}

}  // namespace
