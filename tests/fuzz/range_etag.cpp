// Range, If-Range, If-Match and If-None-Match as the file server reads them: whatever they say,
// the answer is one the file server gives, and a partial answer carries exactly the bytes its
// Content-Range names. The input form is in tests/support/range_etag.h.
#include "tests/support/range_etag.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace range_etag = morgenfeld::fuzz::range_etag;
  std::string problem =
      range_etag::Problem(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "range_etag: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
