#include "internal/server/settings.h"

#include <cstdlib>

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
  return s;
}

}  // namespace morgenfeld::server
