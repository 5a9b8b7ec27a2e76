// The decoders of the file record JSON forms as they were first written: Boost.JSON parses the
// whole value into a tree, and the tree is walked. They are the reference the streaming decoders
// are held to, input by input. Shared by the model's tests and the fuzz target of these forms.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/filesystem/json.h"
#include "internal/filesystem/model.h"
#include "internal/platform/codec/base64.h"

namespace morgenfeld::filesystem::reference {

namespace json = boost::json;
namespace codec = platform::codec;
namespace errors = platform::errors;

// The wording matters, because ErrorDifference compares whole messages. A string given for "size"
// yields "json: cannot unmarshal string into field size".
inline Error TypeError(std::string_view what, std::string_view key) {
  return errors::New("json: cannot unmarshal " + std::string(what) + " into field " +
                     std::string(key));
}

// The three number kinds share one name, so an error text does not depend on how Boost.JSON stored
// the number.
inline std::string_view KindName(const json::value& v) {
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

inline Result<json::value> Parse(std::string_view data) {
  json::parse_options opts;
  // Strings with bytes that are not valid UTF-8 are accepted and passed on instead of failing the
  // parse.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  // Passing an error code makes a syntax error a returned value instead of an exception; its
  // Boost.JSON text becomes part of the message being compared.
  json::value v = json::parse(json::string_view(data.data(), data.size()), ec, {}, opts);
  if (ec) return errors::New("json: " + ec.message());
  return v;
}

// A null succeeds and leaves `out` as it was, a rule the other Read helpers share. The caller's
// initial value therefore stands for null as well as for a missing key.
inline Error ReadString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(KindName(v), key);
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

inline Error ReadBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(KindName(v), key);
  out = v.get_bool();
  return {};
}

// Accepts only integers that fit Int. With uint32_t, 420 is stored, while -1 and 4294967296 are
// refused as "number out of range". A fraction such as 1.5 gets that same text, because it is a
// number but held as a double.
template <class Int>
Error ReadInt(const json::value& v, std::string_view key, Int& out) {
  if (v.is_null()) return {};
  if (v.is_int64() && std::in_range<Int>(v.get_int64())) {
    out = static_cast<Int>(v.get_int64());
    return {};
  }
  // The parser uses uint64 only for values above the int64 maximum, such as 9223372036854775808,
  // which fits neither of the types read here.
  if (v.is_uint64() && std::in_range<Int>(v.get_uint64())) {
    out = static_cast<Int>(v.get_uint64());
    return {};
  }
  return TypeError(v.is_number() ? "number out of range" : KindName(v), key);
}

inline Error ReadTime(const json::value& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(KindName(v), key);
  auto [t, err] = codec::ParseRFC3339(std::string_view(v.get_string()));
  // The codec's error is passed on unchanged, without the field name that a wrong JSON type would
  // bring.
  if (err) return err;
  out = t;
  return {};
}

// Collects the fields in locals and assigns `out` only at the end, so an error leaves the caller's
// record untouched; Difference checks for that. Success replaces the whole record: fields missing
// from the JSON become defaults and do not keep their old values.
inline Error DecodeFile(const json::value& v, File& out) {
  std::string name, contentType, path;
  int64_t size = 0;
  uint32_t mode = 0;
  Time modTime;
  bool isDir = false;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      const std::string_view key = kv.key();
      const json::value& val = kv.value();
      Error err;
      // Keys must match exactly, including case. Unknown keys are skipped whatever their value,
      // since `err` stays empty.
      if (key == "name") {
        err = ReadString(val, key, name);
      } else if (key == "size") {
        err = ReadInt(val, key, size);
      } else if (key == "mode") {
        err = ReadInt(val, key, mode);
      } else if (key == "modTime") {
        err = ReadTime(val, key, modTime);
      } else if (key == "isDir") {
        err = ReadBool(val, key, isDir);
      } else if (key == "contentType") {
        err = ReadString(val, key, contentType);
      } else if (key == "path") {
        err = ReadString(val, key, path);
      }
      // Stops at the first bad field, so with several faults the order of the members decides
      // which error is reported.
      if (err) return err;
    }
  } else if (!v.is_null()) {
    // A null record is accepted and falls through with all defaults, while an array or a plain
    // value is an error.
    return TypeError(KindName(v), "file");
  }
  out = File(std::move(name), size, mode, modTime, isDir, std::move(contentType), std::move(path));
  return {};
}

// File::UnmarshalJSON.
inline Error UnmarshalFile(std::string_view data, File& out) {
  auto [v, err] = Parse(data);
  if (err) return err;
  return DecodeFile(v, out);
}

// UnmarshalFiles.
inline Result<std::vector<File>> UnmarshalFiles(std::string_view data) {
  auto [v, err] = Parse(data);
  if (err) return err;
  // null gives an empty list without an error, just as [] does.
  if (v.is_null()) return std::vector<File>();
  if (!v.is_array()) return TypeError(KindName(v), "file list");
  std::vector<File> files(v.get_array().size());
  for (size_t i = 0; i < files.size(); ++i) {
    // One bad record fails the whole list; the records decoded before it are not returned. A null
    // element becomes a default record.
    if (Error e = DecodeFile(v.get_array()[i], files[i])) return e;
  }
  return files;
}

// readFile::UnmarshalJSON.
inline Error UnmarshalBody(std::string_view data, readFile& out) {
  auto [v, err] = Parse(data);
  if (err) return err;
  // As in DecodeFile, results wait in locals until everything has decoded, so a bad "content"
  // after a good "age" changes neither field of `out`.
  Time age;
  std::string content;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      const json::value& val = kv.value();
      if (kv.key() == "age") {
        // A null age passes through ReadTime and leaves the default time.
        if (Error e = ReadTime(val, "age", age)) return e;
      } else if (kv.key() == "content" && !val.is_null()) {
        if (!val.is_string()) return TypeError(KindName(val), "content");
        // The string holds base64 text; the decoded bytes become the content, and a decoding error
        // is returned as the codec words it.
        auto [bytes, derr] = codec::DecodeBase64(std::string_view(val.get_string()));
        if (derr) return derr;
        content = std::move(bytes);
      }
    }
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "readFile");
  }
  out.Age = age;
  out.Content = std::move(content);
  return {};
}

// Compares all seven values that DecodeFile sets; a field added to the record must be added here
// too, or differences in it go unnoticed.
inline bool Same(const File& a, const File& b) {
  return a.Name() == b.Name() && a.Size() == b.Size() && a.Mode() == b.Mode() &&
         a.ModTime() == b.ModTime() && a.IsDir() == b.IsDir() &&
         a.ContentType() == b.ContentType() && a.Path() == b.Path();
}

// How the two outcomes of one decoder differ, or empty when they agree.
inline std::string ErrorDifference(std::string_view decoder, const Error& got, const Error& want) {
  // Success is compared besides the text, so an error with an empty message still differs from no
  // error.
  if (got.Message() == want.Message() && bool(got) == bool(want)) return {};
  return std::string(decoder) + ": error \"" + got.Message() + "\", the reference says \"" +
         want.Message() + "\"";
}

// What the three decoders do differently from the reference on `data`, or empty when every
// error text and every decoded (or kept) field is the same.
inline std::string Difference(std::string_view data) {
  // The starting record has a name, size, mode and path unlike the defaults, so a decoder that
  // clears or half fills its target before failing is noticed. Both sides start from equal copies.
  const File before("kept", 7, 0644, {}, true, "text/plain", "/kept");
  File got = before, want = before;
  std::string problem = ErrorDifference("File", got.UnmarshalJSON(data), UnmarshalFile(data, want));
  if (problem.empty() && !Same(got, want)) problem = "File: the fields differ";

  // The qualifier picks the decoder under test; the plain name on the next line finds the
  // reference in this namespace.
  auto [gotList, gotListErr] = filesystem::UnmarshalFiles(data);
  auto [wantList, wantListErr] = UnmarshalFiles(data);
  std::string listProblem = ErrorDifference("UnmarshalFiles", gotListErr, wantListErr);
  if (listProblem.empty()) {
    bool same = gotList.size() == wantList.size();
    // Stops at the first unequal pair, and unequal lengths skip the loop so that wantList is not
    // indexed past its end.
    for (size_t i = 0; same && i < gotList.size(); ++i) same = Same(gotList[i], wantList[i]);
    if (!same) listProblem = "UnmarshalFiles: the records differ";
  }

  // "kept" plays the same part here as in the file record: content that must survive a failed
  // decode.
  readFile gotBody{Time{}, "kept"}, wantBody = gotBody;
  std::string bodyProblem =
      ErrorDifference("readFile", gotBody.UnmarshalJSON(data), UnmarshalBody(data, wantBody));
  if (bodyProblem.empty() && (gotBody.Age != wantBody.Age || gotBody.Content != wantBody.Content)) {
    bodyProblem = "readFile: the fields differ";
  }

  // Joins the findings with "; " in the order file, list, body, so one input can report up to
  // three differences at once.
  for (const std::string* p : {&listProblem, &bodyProblem}) {
    if (p->empty()) continue;
    if (!problem.empty()) problem += "; ";
    problem += *p;
  }
  return problem;
}

}  // namespace morgenfeld::filesystem::reference
