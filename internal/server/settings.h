// The process's settings: read once at start from the environment and passed down from there, so
// that nothing below the server reads the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/platform/log/log.h"

namespace morgenfeld::server {

struct Settings {
  // PORT: the TCP port to listen on (see portFromEnv); not checked for being a valid port.
  int64_t port = 8080;
  // TEST_PW: the password of the WebDAV user.
  std::string webdavPassword;
  // VALKEY_ADDR: host:port of the Valkey server.
  std::string valkeyAddr = "127.0.0.1:6379";
  // VALKEY_PASSWORD: the Valkey password; empty for none.
  std::string valkeyPassword;
  // WEBDAV_ORIGIN: scheme, host and port of the WebDAV server.
  std::string webdavOrigin = "https://localhost";
  // WEBDAV_CA_FILE: a PEM file of CA certificates trusted beside the system store; empty for
  // none.
  std::string caFile;
  // CDN_ORIGIN: the CDN that serves the htmx preload extension.
  std::string cdnOrigin = "https://cdn.jsdelivr.net";
  // PLACEHOLDER_ORIGIN: the placeholder-image service.
  std::string placeholderOrigin = "https://picsum.photos";
  // SITE_MODE: "placeholder" (the site under construction) or "content" (the finished site:
  // rendered Markdown, real titles, 404s); any other value is refused by CheckSettings.
  std::string siteMode = "placeholder";
  // SITE_NAME: the site's name in titles and metadata (content mode).
  std::string siteName = "morgenfeld";
  // SITE_ORIGIN: the site's public origin, for absolute addresses in metadata, the sitemap and
  // the feed (content mode); by default the origin the build names in robots.txt.
  std::string siteOrigin = MORGENFELD_SITE_ORIGIN;

  // LOG_LEVEL: the minimum level of the lines written once the server has started: "debug",
  // "info", "warn" or "error"; any other value is refused by CheckSettings.
  std::string logLevel = "debug";
  // REFRESH_PERIOD: how often the cache's refresh task revalidates every entry, in the duration
  // notation ("5h", "30m", "90s"); at least one second, or CheckSettings refuses it.
  std::string refreshPeriod = "5h";
  // SHUTDOWN_GRACE: how long requests in flight may go on after SIGTERM or SIGINT ("10s");
  // not negative.
  std::string shutdownGrace = "10s";
  // ADMIN_ADDR: host:port of the admin listener; empty for none. Without ADMIN_TOKEN the host
  // must be a loopback or private address.
  std::string adminAddr;
  // ADMIN_TOKEN: the bearer token every admin request must carry; empty for none.
  std::string adminToken;

  bool contentMode() const { return siteMode == "content"; }
};

// The settings from the environment; a variable that is unset or empty gives the default above.
// Never fails. Call at start-up, before other threads run (it reads the environment).
Settings FromEnv();

// What is wrong with `s` for a start ("SITE_MODE must be placeholder or content, not \"x\""), or
// empty text when nothing is. Thread-safe.
std::string CheckSettings(const Settings& s);

// The log level LOG_LEVEL names; Debug for a value CheckSettings refuses. Thread-safe.
platform::log::Level LogLevelOf(const Settings& s);

// The periods the settings name; for a value CheckSettings refuses, the default. Thread-safe.
std::chrono::nanoseconds RefreshPeriodOf(const Settings& s);
std::chrono::nanoseconds ShutdownGraceOf(const Settings& s);

}  // namespace morgenfeld::server
