#include "internal/filesystem/model.h"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <utility>

#include "internal/platform/codec/base64.h"

namespace morgenfeld::filesystem {
namespace json = boost::json;
namespace codec = platform::codec;
namespace errors = platform::errors;

namespace {

// The decoded fields of a serializableFile object, zero where a key is missing.
struct serializableFile {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  Time modTime;
  bool isDir = false;
  std::string contentType;
  std::string path;
};

void AppendString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      out += json::serialize(json::string_view(s.data(), s.size()));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  std::array<char, 24> buf{};
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), end);
}

Error AppendFile(std::string& out, const File& f) {
  auto [modTime, err] = codec::FormatRFC3339(f.ModTime());
  if (err) return err;
  out += "{\"name\":";
  AppendString(out, f.Name());
  out += ",\"size\":";
  AppendInt(out, f.Size());
  out += ",\"mode\":";
  AppendInt(out, f.Mode());
  out += ",\"modTime\":\"";
  out += modTime;
  out += "\",\"isDir\":";
  out += f.IsDir() ? "true" : "false";
  out += ",\"contentType\":";
  AppendString(out, f.ContentType());
  out += ",\"path\":";
  AppendString(out, f.Path());
  out += '}';
  return {};
}

Error TypeError(std::string_view what, std::string_view key) {
  return errors::New("json: cannot unmarshal " + std::string(what) + " into field " +
                     std::string(key));
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The parsed tree of one value lives only while it is decoded: its nodes come from a block on
// the stack (and further blocks as large values need them) instead of one allocation each.
class ParseArena {
 public:
  json::storage_ptr storage() { return json::storage_ptr(&resource_); }

 private:
  alignas(std::max_align_t) unsigned char block_[4096];
  json::monotonic_resource resource_{block_, sizeof block_};
};

// Reads JSON the way the writer's peers expect: strict syntax, but strings are taken byte for
// byte so that names that are not valid UTF-8 survive a round trip.
std::pair<json::value, Error> Parse(std::string_view data, ParseArena& arena) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value v =
      json::parse(json::string_view(data.data(), data.size()), ec, arena.storage(), opts);
  if (ec) return {json::value(), errors::New("json: " + ec.message())};
  return {std::move(v), {}};
}

// Each reader leaves `out` alone for a JSON null, like the decoders these values come from.
Error ReadString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(KindName(v), key);
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Error ReadBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(KindName(v), key);
  out = v.get_bool();
  return {};
}

// Integers only: a fraction, an exponent or a value out of range is an error, never rounded.
template <class Int>
Error ReadInt(const json::value& v, std::string_view key, Int& out) {
  if (v.is_null()) return {};
  if (v.is_int64() && std::in_range<Int>(v.get_int64())) {
    out = static_cast<Int>(v.get_int64());
    return {};
  }
  if (v.is_uint64() && std::in_range<Int>(v.get_uint64())) {
    out = static_cast<Int>(v.get_uint64());
    return {};
  }
  return TypeError(v.is_number() ? "number out of range" : KindName(v), key);
}

Error ReadTime(const json::value& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(KindName(v), key);
  auto [t, err] = codec::ParseRFC3339(std::string_view(v.get_string()));
  if (err) return err;
  out = t;
  return {};
}

Error DecodeFile(const json::value& v, File& out) {
  serializableFile sf;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      const std::string_view key = kv.key();
      const json::value& val = kv.value();
      Error err;
      if (key == "name") {
        err = ReadString(val, key, sf.name);
      } else if (key == "size") {
        err = ReadInt(val, key, sf.size);
      } else if (key == "mode") {
        err = ReadInt(val, key, sf.mode);
      } else if (key == "modTime") {
        err = ReadTime(val, key, sf.modTime);
      } else if (key == "isDir") {
        err = ReadBool(val, key, sf.isDir);
      } else if (key == "contentType") {
        err = ReadString(val, key, sf.contentType);
      } else if (key == "path") {
        err = ReadString(val, key, sf.path);
      }
      if (err) return err;
    }
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "file");
  }
  out = File(std::move(sf.name), sf.size, sf.mode, sf.modTime, sf.isDir, std::move(sf.contentType),
             std::move(sf.path));
  return {};
}

}  // namespace

File::File(std::string name, int64_t size, uint32_t mode, Time modTime, bool isDir,
           std::string contentType, std::string path)
    : name_(std::move(name)),
      size_(size),
      mode_(mode),
      modTime_(modTime),
      isDir_(isDir),
      contentType_(std::move(contentType)),
      path_(std::move(path)) {}

Result<std::string> File::MarshalJSON() const {
  std::string out;
  out.reserve(128 + name_.size() + contentType_.size() + path_.size());
  if (Error err = AppendFile(out, *this)) return err;
  return out;
}

Error File::UnmarshalJSON(std::string_view data) {
  ParseArena arena;
  auto [v, err] = Parse(data, arena);
  if (err) return err;
  return DecodeFile(v, *this);
}

File ParseToFile(const BasicFileInfo& file) {
  if (const auto* info = dynamic_cast<const FileInfo*>(&file)) {
    return File(info->Name(), info->Size(), info->Mode(), info->ModTime(), info->IsDir(),
                info->ContentType(), info->Path());
  }
  return File(file.Name(), file.Size(), file.Mode(), file.ModTime(), file.IsDir(), "", "");
}

Result<std::string> MarshalFiles(const std::vector<File>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    if (Error err = AppendFile(out, files[i])) return err;
  }
  out += ']';
  return out;
}

Result<std::vector<File>> UnmarshalFiles(std::string_view data) {
  ParseArena arena;
  auto [v, err] = Parse(data, arena);
  if (err) return err;
  if (v.is_null()) return std::vector<File>();
  if (!v.is_array()) return TypeError(KindName(v), "file list");
  std::vector<File> files(v.get_array().size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (Error e = DecodeFile(v.get_array()[i], files[i])) return e;
  }
  return files;
}

Result<std::string> readFile::MarshalJSON() const {
  auto [age, err] = codec::FormatRFC3339(Age);
  if (err) return err;
  std::string out;
  out.reserve(48 + Content.size() / 3 * 4 + 4);
  out += "{\"age\":\"";
  out += age;
  out += "\",\"content\":\"";
  out += codec::EncodeBase64(Content);
  out += "\"}";
  return out;
}

Error readFile::UnmarshalJSON(std::string_view data) {
  ParseArena arena;
  auto [v, err] = Parse(data, arena);
  if (err) return err;
  Time age;
  std::string content;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      const json::value& val = kv.value();
      if (kv.key() == "age") {
        if (Error e = ReadTime(val, "age", age)) return e;
      } else if (kv.key() == "content" && !val.is_null()) {
        if (!val.is_string()) return TypeError(KindName(val), "content");
        auto [bytes, derr] = codec::DecodeBase64(std::string_view(val.get_string()));
        if (derr) return derr;
        content = std::move(bytes);
      }
    }
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "readFile");
  }
  Age = age;
  Content = std::move(content);
  return {};
}

bool IsNotFound(const Error& err) {
  const auto* store = dynamic_cast<const StoreError*>(err.get());
  if (store == nullptr) return false;
  const auto* status = dynamic_cast<const StatusCodeError*>(store->cause.get());
  return status != nullptr && status->status == 404;
}

}  // namespace morgenfeld::filesystem
