// Cache entries as read back from Valkey: each input goes through the three JSON decoders of file
// records. Each gives the error text and the value of the tree-walking reference decoders. A
// decoder that fails leaves its value alone; a value it accepts is written again and that text
// reads back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/filesystem/json.h"
#include "internal/filesystem/model.h"
#include "tests/support/model_reference.h"

namespace {

namespace filesystem = morgenfeld::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

using filesystem::reference::Same;

void OneFile(std::string_view json) {
  const filesystem::File before("kept", 7, 0644, {}, false, "text/plain", "/kept");
  filesystem::File file = before;
  if (file.UnmarshalJSON(json)) {
    Check(Same(file, before));
    return;
  }
  auto [text, err] = file.MarshalJSON();
  if (err) return;  // a time the writer refuses to show, such as a year past 9999
  filesystem::File again;
  Check(!again.UnmarshalJSON(text) && Same(again, file));
}

void FileList(std::string_view json) {
  auto [files, err] = filesystem::UnmarshalFiles(json);
  if (err) {
    Check(files.empty());
    return;
  }
  auto [text, marshalErr] = filesystem::MarshalFiles(files);
  if (marshalErr) return;
  auto [again, againErr] = filesystem::UnmarshalFiles(text);
  Check(!againErr && again.size() == files.size());
  for (size_t i = 0; i < files.size(); ++i) Check(Same(again[i], files[i]));
}

void FileBody(std::string_view json) {
  const filesystem::readFile before{filesystem::Time{}, "kept"};
  filesystem::readFile body = before;
  if (body.UnmarshalJSON(json)) {
    Check(body.Age == before.Age && body.Content == before.Content);
    return;
  }
  auto [text, err] = body.MarshalJSON();
  if (err) return;
  filesystem::readFile again;
  Check(!again.UnmarshalJSON(text) && again.Age == body.Age && again.Content == body.Content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::string problem = filesystem::reference::Difference(json);
  if (!problem.empty()) {
    std::fprintf(stderr, "file_json: %s\n", problem.c_str());
    std::abort();
  }
  OneFile(json);
  FileList(json);
  FileBody(json);
  return 0;
}
