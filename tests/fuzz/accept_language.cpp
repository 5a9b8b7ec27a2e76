// Accept-Language header values: whatever the client sends, the answer is a supported language.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/components/translate/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const morgenfeld::translate::Service service = morgenfeld::translate::New();
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  if (!service.supports(service.detectLanguage(header))) std::abort();
  return 0;
}
