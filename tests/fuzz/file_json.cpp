// Cache entries as read back from Valkey: each input goes through the three JSON decoders of file
// records. A decoder that fails leaves its value alone; a value it accepts is written again and
// that text reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/filesystem/model.h"

namespace {

namespace filesystem = morgenfeld::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const filesystem::File& a, const filesystem::File& b) {
  return a.Name() == b.Name() && a.Size() == b.Size() && a.Mode() == b.Mode() &&
         a.ModTime() == b.ModTime() && a.IsDir() == b.IsDir() &&
         a.ContentType() == b.ContentType() && a.Path() == b.Path();
}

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
  OneFile(json);
  FileList(json);
  FileBody(json);
  return 0;
}
