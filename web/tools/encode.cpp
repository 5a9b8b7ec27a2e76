#include "web/tools/encode.h"

#include <zopfli/zopfli.h>

#include <cstdlib>
#include <memory>

#include "internal/platform/http/http.h"

namespace morgenfeld::web::tools {
namespace {

namespace encoding = platform::encoding;
namespace errors = platform::errors;

constexpr int kBrotliQuality = 11;

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};

// Gzip by zopfli: a deflate stream a few percent smaller than zlib's best, which any gzip reader
// decodes. Zopfli's own defaults (15 iterations) are its recommendation for small files.
errors::Result<std::string> ZopfliGzip(std::string_view data) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char* out = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_GZIP, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), &out, &size);
  std::unique_ptr<unsigned char, FreeBytes> owner(out);
  if (out == nullptr || size == 0) return errors::New("zopfli: compression failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

bool WorthCompressing(std::string_view name, std::string_view data) {
  if (data.size() < encoding::kMinCompressSize) return false;
  std::string type = platform::http::TypeByExtension(name);
  if (type.empty()) type = platform::http::DetectContentType(data.substr(0, 512));
  return encoding::Compressible(type);
}

}  // namespace

errors::Result<std::vector<Form>> EncodedForms(std::string_view name, std::string_view data) {
  std::vector<Form> forms;
  if (!WorthCompressing(name, data)) return forms;
  auto [brotli, err] = encoding::Compress(encoding::Coding::kBrotli, data, kBrotliQuality);
  if (err) return err;
  auto [gzip, gzipErr] = ZopfliGzip(data);
  if (gzipErr) return gzipErr;
  forms.push_back({encoding::Coding::kBrotli, std::move(brotli)});
  forms.push_back({encoding::Coding::kGzip, std::move(gzip)});
  std::erase_if(forms, [&](const Form& f) { return f.data.size() >= data.size(); });
  // What goes into the executable must decode to the file exactly; a fault here fails the build
  // rather than a browser.
  for (const Form& f : forms) {
    auto [back, err] = encoding::Decompress(f.coding, f.data, data.size());
    if (err || back != data) {
      return errors::New(std::string(encoding::Name(f.coding)) + " form does not decode back");
    }
  }
  return forms;
}

}  // namespace morgenfeld::web::tools
