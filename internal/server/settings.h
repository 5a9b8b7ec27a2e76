// The process's settings: read once at start from the environment into typed fields and passed
// down from there, so that nothing below the server reads the environment or parses a setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::server {

// SITE_MODE: the site under construction, or the finished site (rendered Markdown, real titles,
// 404s).
enum class SiteMode { Placeholder, Content };

struct Settings {
  // PORT: the TCP port to listen on (see portFromEnv); not checked for being a valid port.
  int64_t port = 8080;
  // TEST_PW: the password of the WebDAV user.
  std::string webdavPassword;
  // VALKEY_ADDR: host:port of the Valkey server, or a comma-separated list of them: several
  // addresses name the nodes of a Valkey Cluster. Never empty.
  std::vector<std::string> valkeyAddrs = {"127.0.0.1:6379"};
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
  // SITE_MODE: "placeholder" or "content".
  SiteMode siteMode = SiteMode::Placeholder;
  // SITE_NAME: the site's name in titles and metadata (content mode).
  std::string siteName = "morgenfeld";
  // SITE_ORIGIN: the site's public origin without trailing slashes, for absolute addresses in
  // metadata, the sitemap and the feed (content mode); by default the origin the build names in
  // robots.txt.
  std::string siteOrigin = MORGENFELD_SITE_ORIGIN;

  // LOG_LEVEL ("debug", "info", "warn" or "error"): the minimum level of the lines written once
  // the server has started.
  platform::log::Level logLevel = platform::log::Level::Debug;
  // REFRESH_PERIOD, in the duration notation ("5h", "30m", "90s"; at least one second): how often
  // the cache's refresh task revalidates every entry.
  std::chrono::nanoseconds refreshPeriod = std::chrono::hours(5);
  // WATCH_PERIOD, in the duration notation (at least one second): how often the content site's
  // cache compares the store's folder listings with its entries, so that edits show within it.
  std::chrono::nanoseconds watchPeriod = std::chrono::seconds(60);
  // SHUTDOWN_GRACE ("10s"; not negative): how long requests in flight may go on after SIGTERM or
  // SIGINT.
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(10);
  // ADMIN_ADDR: host:port of the admin listener; none when unset. Without ADMIN_TOKEN the host
  // is a loopback or private address.
  std::optional<std::string> adminAddr;
  // ADMIN_TOKEN: the bearer token every admin request must carry; empty for none.
  std::string adminToken;
  // ANSWER_MEMORY ("64MiB"; "0" for none): how many bytes of whole answers the content site
  // keeps in memory.
  uint64_t answerMemory = uint64_t{64} << 20;

  bool contentMode() const { return siteMode == SiteMode::Content; }
};

// The value of the environment variable `name`; empty when it is unset or empty.
using Lookup = std::function<std::string(const char* name)>;

// Looks `name` up in the process's environment. Call at start-up, before other threads run.
std::string Getenv(const char* name);

// The settings `lookup` gives; a variable that is empty gives the default above. Fails with
// what is wrong for a start ("SITE_MODE must be placeholder or content, not \"x\""), checked
// in the order LOG_LEVEL, SITE_MODE, SITE_ORIGIN, REFRESH_PERIOD, WATCH_PERIOD, SHUTDOWN_GRACE,
// ADMIN_ADDR, ANSWER_MEMORY. Thread-safe when `lookup` is.
platform::errors::Result<Settings> SettingsFromEnv(const Lookup& lookup = Getenv);

// The port for a PORT value: a signed decimal ("+" or "-" allowed), a value beyond the 64-bit
// range read as the nearest bound, 8080 for 0 or text that does not parse. The result is not
// checked for being a valid port; listening on it fails later. Never fails itself.
int64_t portFromEnv(std::string_view value);

}  // namespace morgenfeld::server
