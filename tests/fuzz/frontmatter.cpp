// Content files with a front matter block: whatever the text, Split returns; its body is the end
// of the text; a block it reads stays within the bound; and a file without a leading fence is
// all body and no fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/components/frontmatter/frontmatter.h"

namespace {

namespace fm = morgenfeld::frontmatter;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "frontmatter: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fm::Document doc = fm::Split(text);
  const std::string_view all(text);
  if (doc.body.size() > all.size() || !all.ends_with(doc.body)) Fail("body is not the text's end");
  if (doc.body.data() + doc.body.size() != all.data() + all.size()) Fail("body is not in the text");
  const bool fenced = all.starts_with("---") || all.starts_with("\xEF\xBB\xBF---");
  if (!fenced && (doc.body.size() + 3 < all.size() || doc.err || doc.fields.title)) {
    Fail("a text without a fence lost its beginning or gained fields");
  }
  if (doc.err && (doc.fields.title || doc.fields.draft || !doc.fields.aliases.empty())) {
    Fail("an unusable block left fields behind");
  }
  const size_t taken = all.size() - doc.body.size();
  if (!doc.err && doc.fields.title && taken > fm::kMaxBytes + 16) Fail("a block past the bound");
  return 0;
}
