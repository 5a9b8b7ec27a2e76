#include "internal/filesystem/json.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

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
  return errors::New(errors::Code::kInvalidInput, "json: cannot unmarshal " + std::string(what) +
                                                      " into field " + std::string(key));
}

// The kinds of value the parser reports; the three number kinds are the callbacks it makes.
enum class Kind : uint8_t { null, boolean, int64, uint64, double_, string, array, object };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "bool";
    case Kind::int64:
    case Kind::uint64:
    case Kind::double_:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

// One value met at a known key. A container carries only its kind; its contents are skipped.
struct Value {
  explicit Value(Kind kind) : kind(kind) {}

  Kind kind;
  bool flag = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  std::string_view text;
  // The buffer the text was put together in when it came in pieces; a reader may take it over.
  std::string* pieces = nullptr;
};

// Each reader puts the zero value back for a JSON null: of duplicated keys only the last value
// counts, and a null leaves a fresh record's zero value in place.
template <class T>
bool Null(const Value& v, T& out) {
  if (v.kind != Kind::null) return false;
  out = T{};
  return true;
}

Error ReadString(const Value& v, std::string_view key, std::string& out) {
  if (Null(v, out)) return {};
  if (v.kind != Kind::string) return TypeError(KindName(v.kind), key);
  if (v.pieces != nullptr) {
    out.swap(*v.pieces);
  } else {
    out.assign(v.text);
  }
  return {};
}

Error ReadBool(const Value& v, std::string_view key, bool& out) {
  if (Null(v, out)) return {};
  if (v.kind != Kind::boolean) return TypeError(KindName(v.kind), key);
  out = v.flag;
  return {};
}

// Integers only: a fraction, an exponent or a value out of range is an error, never rounded.
template <class Int>
Error ReadInt(const Value& v, std::string_view key, Int& out) {
  if (Null(v, out)) return {};
  switch (v.kind) {
    case Kind::int64:
      if (!std::in_range<Int>(v.int64)) break;
      out = static_cast<Int>(v.int64);
      return {};
    case Kind::uint64:
      if (!std::in_range<Int>(v.uint64)) break;
      out = static_cast<Int>(v.uint64);
      return {};
    case Kind::double_:
      break;
    default:
      return TypeError(KindName(v.kind), key);
  }
  return TypeError("number out of range", key);
}

Error ReadTime(const Value& v, std::string_view key, Time& out) {
  if (Null(v, out)) return {};
  if (v.kind != Kind::string) return TypeError(KindName(v.kind), key);
  auto [t, err] = codec::ParseRFC3339(v.text);
  if (err) return err;
  out = t;
  return {};
}

Error ReadContent(const Value& v, std::string& out) {
  if (Null(v, out)) return {};
  if (v.kind != Kind::string) return TypeError(KindName(v.kind), "content");
  auto [bytes, err] = codec::DecodeBase64(v.text);
  if (err) return err;
  out = std::move(bytes);
  return {};
}

// The known keys of one kind of record and the fields their values go to.
class Fields {
 public:
  // The place of `key` among the known keys, or -1 for a key that is ignored.
  virtual int Find(std::string_view key) const = 0;
  // Reads the value of the known key at place `field`; an error when the field cannot take it.
  virtual Error Read(int field, const Value& v) = 0;
  // One record, an object or a null, was read without an error.
  virtual void End() {}

 protected:
  ~Fields() = default;
};

template <size_t N>
int Place(const std::string_view (&keys)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The seven keys of serializableFile, in their written order.
enum FileKey { kName, kSize, kMode, kModTime, kIsDir, kContentType, kPath };
constexpr std::string_view kFileKeys[] = {"name",  "size",        "mode", "modTime",
                                          "isDir", "contentType", "path"};

// One serializableFile, or each element of a list of them, which is then appended to `list`.
class FileFields final : public Fields {
 public:
  explicit FileFields(std::vector<File>* list = nullptr) : list_(list) {}

  int Find(std::string_view key) const override { return Place(kFileKeys, key); }

  Error Read(int field, const Value& v) override {
    const std::string_view key = kFileKeys[field];
    switch (field) {
      case kName:
        return ReadString(v, key, sf_.name);
      case kSize:
        return ReadInt(v, key, sf_.size);
      case kMode:
        return ReadInt(v, key, sf_.mode);
      case kModTime:
        return ReadTime(v, key, sf_.modTime);
      case kIsDir:
        return ReadBool(v, key, sf_.isDir);
      case kContentType:
        return ReadString(v, key, sf_.contentType);
      case kPath:
        return ReadString(v, key, sf_.path);
    }
    return {};
  }

  void End() override {
    if (list_ == nullptr) return;
    list_->emplace_back(std::move(sf_.name), sf_.size, sf_.mode, sf_.modTime, sf_.isDir,
                        std::move(sf_.contentType), std::move(sf_.path));
    sf_ = {};
  }

  // The record read; only for one record.
  File Take() {
    return File(std::move(sf_.name), sf_.size, sf_.mode, sf_.modTime, sf_.isDir,
                std::move(sf_.contentType), std::move(sf_.path));
  }

 private:
  std::vector<File>* list_;
  serializableFile sf_;
};

constexpr std::string_view kBodyKeys[] = {"age", "content"};

class BodyFields final : public Fields {
 public:
  int Find(std::string_view key) const override { return Place(kBodyKeys, key); }

  Error Read(int field, const Value& v) override {
    return field == 0 ? ReadTime(v, kBodyKeys[0], age) : ReadContent(v, content);
  }

  Time age;
  std::string content;
};

constexpr size_t kMostFields = std::size(kFileKeys);

// The handler of Boost's streaming parser: the events go straight into the fields of the records
// at `fieldDepth` (1 for one record, 2 for the elements of a list); values of other keys are only
// checked for syntax. The outcome is that of parsing into a tree and walking it: of a duplicated
// key the last value counts, at the place of its first occurrence; the first key in that order
// whose value does not fit is the record's error; the first record that fails, the list's.
class Decoder {
 public:
  // The limits of Boost's own tree, so that the same documents are too large.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // `record` and `list` name a record and a list of them in a type error; an empty `list` reads
  // one record.
  Decoder(Fields& fields, std::string_view record, std::string_view list)
      : fields_(fields), record_(record), list_(list), fieldDepth_(list.empty() ? 1 : 2) {}

  // The first value that did not fit; empty when every record was read.
  const Error& error() const { return err_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Route(Value(Kind::object));
    ++depth_;
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    // Any other container closing at this depth has already failed the decode.
    if (!err_ && depth_ + 1 == fieldDepth_) EndRecord();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    Route(Value(Kind::array));
    ++depth_;
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    if (!err_ && depth_ == fieldDepth_) Collect(s, n);
    return true;
  }

  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    if (err_ || depth_ != fieldDepth_) return true;
    std::string_view key(s.data(), s.size());
    if (n != s.size()) {
      scratch_.append(s.data(), s.size());
      key = scratch_;
    }
    Key(key);
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    if (WantsText()) Collect(s, n);
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    Value v(Kind::string);
    v.text = std::string_view(s.data(), s.size());
    if (n != s.size() && WantsText()) {
      scratch_.append(s.data(), s.size());
      v.text = scratch_;
      v.pieces = &scratch_;
    }
    Route(v);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    Value v(Kind::int64);
    v.int64 = i;
    Route(v);
    return true;
  }

  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    Value v(Kind::uint64);
    v.uint64 = u;
    Route(v);
    return true;
  }

  bool on_double(double, json::string_view, json::error_code&) {
    Route(Value(Kind::double_));
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    Value v(Kind::boolean);
    v.flag = b;
    Route(v);
    return true;
  }

  bool on_null(json::error_code&) {
    Route(Value(Kind::null));
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Only the value of a known key is wanted whole; other strings are left in the input.
  bool WantsText() const { return !err_ && depth_ == fieldDepth_ && field_ >= 0; }

  // `n` counts the bytes of the string so far: when it is the piece's own size, a new one began.
  void Collect(json::string_view s, std::size_t n) {
    if (n == s.size()) {
      scratch_.assign(s.data(), s.size());
    } else {
      scratch_.append(s.data(), s.size());
    }
  }

  void Key(std::string_view key) {
    field_ = fields_.Find(key);
    if (field_ < 0) return;
    const uint32_t bit = 1u << field_;
    if ((seen_ & bit) == 0) {
      seen_ |= bit;
      order_[count_++] = static_cast<uint8_t>(field_);
    }
  }

  // Hands a value that begins at the current depth to its field, its record or its list.
  void Route(const Value& v) {
    if (err_ || depth_ > fieldDepth_) return;
    if (depth_ == fieldDepth_) {
      if (field_ >= 0) fieldErrs_[field_] = fields_.Read(field_, v);
      return;
    }
    if (depth_ + 1 == fieldDepth_) {
      if (v.kind == Kind::null) {
        fields_.End();
      } else if (v.kind != Kind::object) {
        err_ = TypeError(KindName(v.kind), record_);
      }
      return;
    }
    if (v.kind != Kind::array && v.kind != Kind::null) {
      err_ = TypeError(KindName(v.kind), list_);
    }
  }

  void EndRecord() {
    for (size_t i = 0; i < count_ && !err_; ++i) err_ = fieldErrs_[order_[i]];
    // Every field of a kept record read cleanly, so no field error is left for the next one.
    if (!err_) fields_.End();
    count_ = 0;
    seen_ = 0;
    field_ = -1;
  }

  Fields& fields_;
  const std::string_view record_;
  const std::string_view list_;
  const size_t fieldDepth_;
  size_t depth_ = 0;
  int field_ = -1;  // the known key whose value comes next, or -1
  // The known keys of the current record in the order of their first occurrence, and the error
  // of the last value of each.
  std::array<uint8_t, kMostFields> order_{};
  size_t count_ = 0;
  uint32_t seen_ = 0;
  std::array<Error, kMostFields> fieldErrs_;
  Error err_;
  std::string scratch_;  // a string or key that came in pieces
};

// Reads JSON the way the writer's peers expect: strict syntax, but strings are taken byte for
// byte so that names that are not valid UTF-8 survive a round trip. A syntax error anywhere comes
// before any field's error, as the whole document is read before a field is judged.
Error Decode(std::string_view data, Fields& fields, std::string_view record,
             std::string_view list = {}) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<Decoder> parser(opts, fields, record, list);
  json::error_code ec;
  const size_t n = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec && n < data.size()) ec = json::error::extra_data;
  if (ec) return errors::New(errors::Code::kInvalidInput, "json: " + ec.message());
  return parser.handler().error();
}

}  // namespace

Result<std::string> File::MarshalJSON() const {
  std::string out;
  out.reserve(128 + name_.size() + contentType_.size() + path_.size());
  if (Error err = AppendFile(out, *this)) return err;
  return out;
}

Error File::UnmarshalJSON(std::string_view data) {
  FileFields fields;
  if (Error err = Decode(data, fields, "file")) return err;
  *this = fields.Take();
  return {};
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
  // Room for as many records as the writer's shortest would fill, and the list never moves as it
  // grows; a few slots stay unused, as written records are longer.
  constexpr std::string_view kShortest =
      R"({"name":"","size":0,"mode":0,"modTime":"0001-01-01T00:00:00Z","isDir":true,)"
      R"("contentType":"","path":""},)";
  std::vector<File> files;
  files.reserve(data.size() / kShortest.size());
  FileFields fields(&files);
  if (Error err = Decode(data, fields, "file", "file list")) return err;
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
  BodyFields fields;
  if (Error err = Decode(data, fields, "readFile")) return err;
  Age = fields.age;
  Content = std::move(fields.content);
  return {};
}

}  // namespace morgenfeld::filesystem
