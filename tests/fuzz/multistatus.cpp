// PROPFIND answers as a store sends them: any bytes give responses or an error, never both, and
// the hrefs the store later unescapes go through the path decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/webdav/webdav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace webdav = morgenfeld::platform::webdav;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto [responses, err] = webdav::ParseMultistatus(xml);
  if (err && !responses.empty()) std::abort();
  for (const webdav::Response& r : responses) {
    auto [path, unescapeErr] = webdav::PathUnescape(r.href);
    if (!unescapeErr && webdav::PathUnescape(webdav::PathEscape(path)).value() != path)
      std::abort();
  }
  return 0;
}
