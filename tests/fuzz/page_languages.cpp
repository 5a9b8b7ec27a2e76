// The languages of a page folder from the names its listing holds (one name a line): the page
// can be read in a language exactly when the catalogue says it exists in it, which is when a
// plain content file ("index.md") or one of that language ("index.en.md") is named.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "tests/support/memory_store.h"

namespace {

namespace page = morgenfeld::page;
using morgenfeld::platform::context::Context;

// The "."-separated parts of `name`.
std::vector<std::string_view> Parts(std::string_view name) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

// The catalogue's rule, restated.
bool Written(const std::vector<std::string>& names, std::string_view lang) {
  for (const std::string& name : names) {
    const std::vector<std::string_view> parts = Parts(name);
    if (parts.back() != "md") continue;
    if (parts.size() == 2 || (parts.size() == 3 && parts[1] == lang)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t end = rest.find('\n');
    names.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto store = std::make_shared<morgenfeld::testing::MemoryStore>();
  store->AddDir("p");
  for (const std::string& name : names) store->AddFile("p", name, "text/markdown", "# T\n");
  const page::Service pages = page::New(store, "");

  std::vector<std::string> langs = {"de", "en", ""};
  for (const std::string& name : names) {
    const std::vector<std::string_view> parts = Parts(name);
    if (parts.size() > 1) langs.emplace_back(parts[1]);
  }
  for (const std::string& lang : langs) {
    const Context ctx =
        Context::Background().WithValue(morgenfeld::translate::contextKey{"language"}, lang);
    auto [content, err] = pages.GetPageContent(ctx, "p");
    if (!err != Written(names, lang)) std::abort();
    if (!err && !content.Languages.Has(lang)) std::abort();
  }
  return 0;
}
