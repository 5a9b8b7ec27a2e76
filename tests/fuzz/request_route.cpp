// Requests through the router. Input: a line "METHOD TARGET", then header lines; the target goes
// through the same decoding the server gives it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "tests/fuzz/request_text.h"
#include "tests/fuzz/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fuzz = morgenfeld::fuzz;
  static const auto mux = fuzz::Routes();
  auto lines = fuzz::Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.empty()) return 0;
  auto r = fuzz::RequestOf(lines[0]);
  if (!r) return 0;
  fuzz::AddFields(r->header, lines, 1);
  fuzz::Follow(*mux, *r);
  return 0;
}
