// Attribute values as a log line writes them, where outside input (paths, headers, the store's
// errors) ends up: any bytes give one line, ending in its only line feed, and a value past the cap
// keeps no more than its first kMaxValueBytes, however they are escaped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mlog = morgenfeld::platform::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string line = mlog::FormatLine("T", mlog::Level::Info, "m", {{"k", text}});
  if (line.find('\n') != line.size() - 1) std::abort();
  // An escape writes at most four bytes for one (\xNN); then the quotes, the marker and the rest.
  if (line.size() > 4 * mlog::kMaxValueBytes + 64) std::abort();
  return 0;
}
