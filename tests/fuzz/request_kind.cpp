// Request paths as the request metrics classify them: any bytes give one of the kinds, and the
// counters take every status a handler may write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/server/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static morgenfeld::server::RequestMetrics metrics;
  if (size < 2) return 0;
  const int status = data[0] * 8 - 200;
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  const morgenfeld::server::RouteKind kind = metrics.Route(path);
  if (morgenfeld::server::KindName(kind).empty()) std::abort();
  metrics.Count(kind, status, std::chrono::nanoseconds(size));
  return 0;
}
