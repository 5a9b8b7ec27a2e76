/*
 * Feeds environment values to the settings parser and compares the outcome with whole Settings
 * objects or exact error texts. The port has its own table, because an unusable port falls back to
 * a default where other bad values are refused with an error. The remaining tests go through
 * Parse, which puts a map in place of the process environment, so no test depends on the machine
 * it runs on. Expected settings are built by changing a few fields of a default object, and the
 * defaults themselves are pinned separately.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "internal/server/settings.h"

namespace {

using morgenfeld::platform::log::Level;
using morgenfeld::server::portFromEnv;
using morgenfeld::server::Settings;
using morgenfeld::server::SettingsFromEnv;
using morgenfeld::server::SiteMode;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Text that is not a whole decimal number gives 8080, and so does zero. One sign and leading zeros
// are accepted. Numbers beyond 64 bits are clamped to the nearest limit, so 9223372036854775808
// becomes the highest value, yet a long run of digits followed by x is still malformed and gives
// 8080. Values no port can have, such as -1 and 65536, pass through unchanged.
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

using Variables = std::map<std::string, std::string>;

// The settings the variables `env` give; every other variable is unset.
morgenfeld::platform::errors::Result<Settings> Parse(const Variables& env) {
  // The lookup returns an empty string for a missing name, so the parser sees no difference
  // between an unset variable and an empty one.
  return SettingsFromEnv([&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// Compares field by field, so a failure names the field and the case rather than just reporting
// two unequal objects.
void ExpectSame(const Settings& got, const Settings& want, const std::string& name) {
  EXPECT_EQ(got.port, want.port) << name;
  EXPECT_EQ(got.webdavPassword, want.webdavPassword) << name;
  EXPECT_EQ(got.valkeyAddrs, want.valkeyAddrs) << name;
  EXPECT_EQ(got.valkeyPassword, want.valkeyPassword) << name;
  EXPECT_EQ(got.webdavOrigin, want.webdavOrigin) << name;
  EXPECT_EQ(got.caFile, want.caFile) << name;
  EXPECT_EQ(got.cdnOrigin, want.cdnOrigin) << name;
  EXPECT_EQ(got.placeholderOrigin, want.placeholderOrigin) << name;
  EXPECT_EQ(got.siteMode, want.siteMode) << name;
  // contentMode() is derived from siteMode, so it is checked against the expected mode instead of
  // a value of its own.
  EXPECT_EQ(got.contentMode(), want.siteMode == SiteMode::Content) << name;
  EXPECT_EQ(got.siteName, want.siteName) << name;
  EXPECT_EQ(got.siteOrigin, want.siteOrigin) << name;
  EXPECT_EQ(got.logLevel, want.logLevel) << name;
  EXPECT_EQ(got.refreshPeriod, want.refreshPeriod) << name;
  EXPECT_EQ(got.shutdownGrace, want.shutdownGrace) << name;
  EXPECT_EQ(got.adminAddr, want.adminAddr) << name;
  EXPECT_EQ(got.adminToken, want.adminToken) << name;
  EXPECT_EQ(got.answerMemory, want.answerMemory) << name;
}

// Every variable of the settings, set to the empty text.
Variables AllEmpty() {
  // Used to show that a variable set to nothing leaves its default in place and is not refused as
  // malformed.
  Variables env;
  for (const char* name :
       {"PORT", "TEST_PW", "VALKEY_ADDR", "VALKEY_PASSWORD", "WEBDAV_ORIGIN", "WEBDAV_CA_FILE",
        "CDN_ORIGIN", "PLACEHOLDER_ORIGIN", "SITE_MODE", "SITE_NAME", "SITE_ORIGIN", "LOG_LEVEL",
        "REFRESH_PERIOD", "WATCH_PERIOD", "SHUTDOWN_GRACE", "ADMIN_ADDR", "ADMIN_TOKEN",
        "ANSWER_MEMORY"}) {
    env[name] = "";
  }
  return env;
}

// `base` with `change` applied.
template <class F>
Settings With(F change, Settings base = Settings()) {
  // The base is taken by value, so the change touches a private copy and cases cannot affect each
  // other.
  change(base);
  return base;
}

TEST(SettingsFromEnv, Fields) {
  const Settings defaults;
  // Nearly each value here differs from its default, so a variable that is ignored shows up. The
  // values match the "everything set" row below.
  const Settings everything = With([](Settings& s) {
    s.port = 8081;
    s.webdavPassword = "pw with spaces";
    s.valkeyAddrs = {"10.0.0.5:6380"};
    s.valkeyPassword = "secret";
    s.webdavOrigin = "https://cloud.example.org/";
    s.caFile = "/etc/extra-ca.pem";
    s.cdnOrigin = "http://127.0.0.1:9";
    s.placeholderOrigin = "http://127.0.0.1:10/";
    s.siteMode = SiteMode::Content;
    s.siteName = "Mein Garten";
    // The variable in that row ends in a slash which is trimmed here, whereas webdavOrigin and
    // placeholderOrigin keep theirs.
    s.siteOrigin = "https://garten.example";
    s.logLevel = Level::Warn;
    s.refreshPeriod = minutes(30);
    s.shutdownGrace = seconds(25);
    s.adminAddr = "127.0.0.1:9090";
    s.adminToken = "t0ken";
  });

  struct Case {
    const char* name;
    Variables env;
    Settings want;
  } cases[] = {
      {"nothing set", {}, defaults},
      {"all empty", AllEmpty(), defaults},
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
      {"port beyond the valid range", {{"PORT", "65536"}}, With([](Settings& s) {
         // The settings accept a port above 65535 as it stands, and report no error for it.
         s.port = 65536;
       })},
      {"placeholder mode", {{"SITE_MODE", "placeholder"}}, defaults},
      {"plain http origin, slashes trimmed",
       {{"SITE_MODE", "content"}, {"SITE_ORIGIN", "http://127.0.0.1:8080//"}},
       With([](Settings& s) {
         s.siteMode = SiteMode::Content;
         // Both trailing slashes go, not just one.
         s.siteOrigin = "http://127.0.0.1:8080";
       })},
      {"level debug", {{"LOG_LEVEL", "debug"}}, defaults},
      {"level info", {{"LOG_LEVEL", "info"}}, With([](Settings& s) { s.logLevel = Level::Info; })},
      {"level error", {{"LOG_LEVEL", "error"}}, With([](Settings& s) {
         s.logLevel = Level::Error;
       })},
      {"shortest periods",
       {{"REFRESH_PERIOD", "1s"}, {"WATCH_PERIOD", "1s"}, {"SHUTDOWN_GRACE", "0s"}},
       With([](Settings& s) {
         // These are the smallest values accepted: one second for the two periods, zero for the
         // grace. Anything shorter is among the refused cases further down.
         s.refreshPeriod = seconds(1);
         s.watchPeriod = seconds(1);
         s.shutdownGrace = seconds(0);
       })},
      {"compound periods",
       {{"REFRESH_PERIOD", "1h30m"}, {"WATCH_PERIOD", "1m30s"}, {"SHUTDOWN_GRACE", "2.5s"}},
       With([](Settings& s) {
         s.refreshPeriod = hours(1) + minutes(30);
         s.watchPeriod = seconds(90);
         // Fractions are kept: 2.5s is 2500ms and is not rounded to whole seconds.
         s.shutdownGrace = milliseconds(2500);
       })},
      {"answer memory in MiB", {{"ANSWER_MEMORY", "96MiB"}}, With([](Settings& s) {
         // 96 shifted left by 20 is 100663296 bytes.
         s.answerMemory = uint64_t{96} << 20;
       })},
      {"answer memory in bytes", {{"ANSWER_MEMORY", "4096"}}, With([](Settings& s) {
         s.answerMemory = 4096;
       })},
      {"answer memory in G", {{"ANSWER_MEMORY", "1G"}}, With([](Settings& s) {
         // A bare G is binary, like GiB: 1073741824 bytes, not 1000000000.
         s.answerMemory = uint64_t{1} << 30;
       })},
      {"no answer memory", {{"ANSWER_MEMORY", "0"}}, With([](Settings& s) { s.answerMemory = 0; })},
      {"cluster nodes",
       {{"VALKEY_ADDR", "10.0.0.5:7000, 10.0.0.6:7000,,[::1]:7001 "}},
       With([](Settings& s) {
         // The list is split at commas, spaces around an entry are dropped, and the empty entry
         // between two commas is skipped. Order is kept, and the colons inside [::1] do not
         // disturb the split.
         s.valkeyAddrs = {"10.0.0.5:7000", "10.0.0.6:7000", "[::1]:7001"};
       })},
      {"only commas", {{"VALKEY_ADDR", " , "}}, Settings()},
  };
  // Many rows take their expected values from a default Settings object, so a changed default
  // would pass unnoticed there. These literals catch it.
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.webdavPassword, "");
  EXPECT_EQ(defaults.valkeyAddrs, std::vector<std::string>{"127.0.0.1:6379"});
  EXPECT_EQ(defaults.valkeyPassword, "");
  EXPECT_EQ(defaults.webdavOrigin, "https://localhost");
  EXPECT_EQ(defaults.caFile, "");
  EXPECT_EQ(defaults.cdnOrigin, "https://cdn.jsdelivr.net");
  EXPECT_EQ(defaults.placeholderOrigin, "https://picsum.photos");
  EXPECT_EQ(defaults.siteMode, SiteMode::Placeholder);
  EXPECT_FALSE(defaults.contentMode());
  EXPECT_EQ(defaults.siteName, "morgenfeld");
  EXPECT_EQ(defaults.siteOrigin, MORGENFELD_SITE_ORIGIN);
  EXPECT_EQ(defaults.logLevel, Level::Debug);
  EXPECT_EQ(defaults.refreshPeriod, hours(5));
  EXPECT_EQ(defaults.watchPeriod, seconds(60));
  EXPECT_EQ(defaults.shutdownGrace, seconds(10));
  // No address is a missing value, not an empty text, while a missing token is the empty string.
  EXPECT_EQ(defaults.adminAddr, std::nullopt);
  EXPECT_EQ(defaults.adminToken, "");
  for (const Case& c : cases) {
    auto [got, err] = Parse(c.env);
    // The case name and the error text are printed together, and the loop goes on to the next case
    // after a failure.
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    ExpectSame(got, c.want, c.name);
  }
}

TEST(SettingsFromEnv, AdminAddresses) {
  struct Case {
    std::string addr, token;
  } cases[] = {
      {"127.0.0.1:9090", ""},
      {"[::1]:9090", ""},
      {"localhost:9090", ""},
      {"10.1.2.3:9090", ""},
      {"172.31.0.1:9090", ""},
      {"192.168.0.7:9090", ""},
      {"169.254.1.1:9090", ""},
      {"[fd00::1]:9090", ""},
      {"[fe80::1]:9090", ""},
      {"[::ffff:127.0.0.1]:9090", ""},
      {"0.0.0.0:9090", "a-token"},
      {":9090", "a-token"},
      {"admin.example:9090", "a-token"},
  };
  for (const Case& c : cases) {
    // An empty token in the map acts like an unset one, so the rows without a token test the
    // address alone.
    auto [got, err] = Parse({{"ADMIN_ADDR", c.addr}, {"ADMIN_TOKEN", c.token}});
    EXPECT_FALSE(err) << c.addr << ": " << err.Message();
    EXPECT_EQ(got.adminAddr, c.addr);
    EXPECT_EQ(got.adminToken, c.token);
  }
}

TEST(SettingsFromEnv, RefusesWhatCannotBeServed) {
  // Shared start of the messages for well-formed addresses that would need a token; each row
  // appends the quoted value.
  const std::string notPrivate =
      "ADMIN_ADDR must be a loopback or private address unless ADMIN_TOKEN is set, not ";
  struct Case {
    Variables env;
    std::string problem;
  } cases[] = {
      {{{"LOG_LEVEL", "INFO"}}, "LOG_LEVEL must be debug, info, warn or error, not \"INFO\""},
      {{{"LOG_LEVEL", "verbose"}}, "LOG_LEVEL must be debug, info, warn or error, not \"verbose\""},
      {{{"SITE_MODE", "Content"}}, "SITE_MODE must be placeholder or content, not \"Content\""},
      {{{"SITE_ORIGIN", "a.example"}},
       "SITE_ORIGIN must be an http or https origin, not \"a.example\""},
      {{{"REFRESH_PERIOD", "999ms"}},
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"999ms\""},
      {{{"REFRESH_PERIOD", "5"}},
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"5\""},
      {{{"REFRESH_PERIOD", "-1h"}},
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"-1h\""},
      {{{"WATCH_PERIOD", "500ms"}},
       "WATCH_PERIOD must be a duration of at least 1s, such as 60s, not \"500ms\""},
      {{{"WATCH_PERIOD", "often"}},
       "WATCH_PERIOD must be a duration of at least 1s, such as 60s, not \"often\""},
      {{{"SHUTDOWN_GRACE", "-1s"}},
       "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"-1s\""},
      {{{"SHUTDOWN_GRACE", "soon"}},
       "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"soon\""},
      {{{"ADMIN_ADDR", "9090"}}, "ADMIN_ADDR must be HOST:PORT, not \"9090\""},
      {{{"ADMIN_ADDR", "9090"}, {"ADMIN_TOKEN", "a-token"}},
       "ADMIN_ADDR must be HOST:PORT, not \"9090\""},
      {{{"ADMIN_ADDR", ":9090"}}, notPrivate + "\":9090\""},
      {{{"ADMIN_ADDR", "0.0.0.0:9090"}}, notPrivate + "\"0.0.0.0:9090\""},
      {{{"ADMIN_ADDR", "172.32.0.1:9090"}}, notPrivate + "\"172.32.0.1:9090\""},
      {{{"ADMIN_ADDR", "[2001:db8::1]:9090"}}, notPrivate + "\"[2001:db8::1]:9090\""},
      {{{"ADMIN_ADDR", "admin.example:9090"}}, notPrivate + "\"admin.example:9090\""},
      {{{"ANSWER_MEMORY", "64 MiB"}},
       "ANSWER_MEMORY must be a size such as 64MiB, or 0 for none, not \"64 MiB\""},
      {{{"ANSWER_MEMORY", "64mb"}},
       "ANSWER_MEMORY must be a size such as 64MiB, or 0 for none, not \"64mb\""},
      {{{"ANSWER_MEMORY", "-1"}},
       "ANSWER_MEMORY must be a size such as 64MiB, or 0 for none, not \"-1\""},
      {{{"ANSWER_MEMORY", "99999999999GiB"}},
       "ANSWER_MEMORY must be a size such as 64MiB, or 0 for none, not \"99999999999GiB\""},
      // The first setting that is wrong, in the order of the checks, is the one named.
      {{{"LOG_LEVEL", "x"}, {"SITE_MODE", "y"}, {"ADMIN_ADDR", "z"}},
       "LOG_LEVEL must be debug, info, warn or error, not \"x\""},
      {{{"SITE_MODE", "y"}, {"SITE_ORIGIN", "o"}, {"REFRESH_PERIOD", "0s"}},
       "SITE_MODE must be placeholder or content, not \"y\""},
      {{{"SITE_ORIGIN", "o"}, {"REFRESH_PERIOD", "0s"}},
       "SITE_ORIGIN must be an http or https origin, not \"o\""},
      {{{"REFRESH_PERIOD", "0s"}, {"SHUTDOWN_GRACE", "-1s"}},
       "REFRESH_PERIOD must be a duration of at least 1s, such as 5h, not \"0s\""},
      {{{"SHUTDOWN_GRACE", "-1s"}, {"ADMIN_ADDR", "z"}},
       "SHUTDOWN_GRACE must be a duration that is not negative, such as 10s, not \"-1s\""},
  };
  for (const Case& c : cases) {
    auto [got, err] = Parse(c.env);
    // Stops at the first case that is wrongly accepted, since there would be no message to
    // compare.
    ASSERT_TRUE(err) << c.problem;
    EXPECT_EQ(err.Message(), c.problem);
  }
}

}  // namespace
