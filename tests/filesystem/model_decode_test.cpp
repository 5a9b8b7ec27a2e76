// The streaming decoders against the tree-walking reference, on generated cache values: well-formed
// records, fields of every kind, duplicated and unknown keys, bad times and Base64, and broken
// copies of all of these. Every error text and every field must be the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/filesystem/json.h"
#include "internal/filesystem/model.h"
#include "internal/platform/codec/base64.h"
#include "tests/support/model_reference.h"

namespace morgenfeld::filesystem {
namespace {

namespace codec = platform::codec;

// Builds one random document per call by recursive descent, from whole records down to single
// strings and numbers. Every choice draws from the one engine, so adding, removing or reordering a
// draw changes the documents that follow it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Chooses the shape by weight: of eight draws one is encoder output, two are file records, two
  // lists, two body records and one a value of any kind.
  std::string Document() {
    std::string doc;
    switch (Below(8)) {
      case 0:
        doc = Written();
        break;
      case 1:
      case 2:
        doc = Record(kFileKeys);
        break;
      case 3:
      case 4:
        doc = List();
        break;
      case 5:
      case 6:
        doc = Record(kBodyKeys);
        break;
      default:
        doc = AnyValue(0);
    }
    // Two in five documents are damaged afterwards. The damage may still leave valid JSON, for
    // instance when a space is appended, so nothing here may assume that decoding fails.
    return Below(5) < 2 ? Broken(doc) : doc;
  }

 private:
  // FieldValue compares against these same spellings to choose a fitting value, so a key renamed
  // here has to be renamed there too.
  static constexpr std::string_view kFileKeys[] = {"name",  "size",        "mode", "modTime",
                                                   "isDir", "contentType", "path"};
  static constexpr std::string_view kBodyKeys[] = {"age", "content"};
  // Near misses of the known keys, one that decodes to "name", and keys no record knows.
  static constexpr std::string_view kOtherKeys[] = {"Name",        "SIZE", "name ",      "modtime",
                                                    "contenttype", "",     "n\\u0061me", "other",
                                                    "deep",        "isdir"};

  // The upper end is inclusive, hence n - 1. Since n is unsigned, a zero would wrap to the largest
  // value, so callers must pass at least 1.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Returns a reference into the array. For a braced list written in the call that array is a
  // temporary, so the result has to be used within the same full expression.
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  std::string Space() { return Below(6) == 0 ? std::string(Pick({" ", "\n", "\t ", "\r\n"})) : ""; }

  // Output of the encoders, which the cache holds nearly always.
  std::string Written() {
    switch (Below(3)) {
      case 0:
        return WrittenFile();
      case 1:
        // The file is made once and copied, so the list holds zero to three equal records.
        return MarshalFiles(std::vector<File>(Below(4), SomeFile())).value();
      default:
        return readFile{SomeTime(), Bytes(Below(3) == 0 ? 4096 : Below(40))}.MarshalJSON().value();
    }
  }

  File SomeFile() {
    // The engine yields 32 bits, so subtracting 2^31 gives sizes from -2147483648 to 2147483647,
    // negative ones included.
    return File(Chars(), static_cast<int64_t>(rng_()) - (1ll << 31), static_cast<uint32_t>(rng_()),
                SomeTime(), Below(2) == 0, "text/markdown", "/" + Chars());
  }

  std::string WrittenFile() { return SomeFile().MarshalJSON().value(); }

  codec::Time SomeTime() {
    codec::Time t;
    // The range runs from the start of year 1 to the start of the last day of 9999. That day of
    // 86400 seconds leaves room for the largest offset, 86340 seconds, so the local time stays
    // within year 9999 and can be written.
    t.seconds = std::uniform_int_distribution<int64_t>(-62135596800, 253402214400)(rng_);
    // These need different numbers of fraction digits: none, one, two and nine, and 7 needs eight
    // leading zeros.
    const int32_t nanos[] = {0, 500000000, 120000000, 123456789, 7, 999999999};
    t.nanos = Pick(nanos);
    const int32_t offsets[] = {0, 3600, -(3 * 3600 + 30 * 60), 23 * 3600 + 59 * 60, 60};
    t.offsetSeconds = Pick(offsets);
    return t;
  }

  std::string Bytes(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(rng_());
    return bytes;
  }

  // Raw bytes of a name as the writer would leave them in a JSON string.
  std::string Chars() {
    // Unescaped on purpose, since these go through the encoder, which must cope with the two bytes
    // that are not UTF-8.
    const char* pieces[] = {"a.md", "Über uns", "x", "\xff\xfe", "titelbild-gross.jpg", " "};
    std::string s;
    for (size_t n = Below(3) + 1; n > 0; --n) s += Pick(pieces);
    return s;
  }

  // A JSON string: plain text, escapes (which make the parser hand it over in pieces), bytes
  // that are not UTF-8, long runs, and now and then what JSON does not allow.
  std::string Text() {
    // These are JSON source text, so a doubled backslash here is a single one in the document. The
    // surrogate pair is one piece, which keeps its halves together.
    const char* pieces[] = {"a.md",           "Über uns",  "\\\"", "\\\\",    "\\/",
                            "\\u00fc",        "\\n",       "\xff", "/p/a.md", "x",
                            "\\ud83d\\ude00", "text/plain"};
    const char* invalid[] = {"\t", "\\x", "\\ud800", "\\u12"};
    std::string s = "\"";
    for (size_t n = Below(4); n > 0; --n) s += Pick(pieces);
    // The escape after the long run decodes to "A", so the end of the string is lost if a decoder
    // keeps just the first piece.
    if (Below(20) == 0) s += std::string(5000, 'x') + "\\u0041";
    if (Below(20) == 0) s += Pick(invalid);
    return s + "\"";
  }

  std::string Number() {
    // Most of these sit at the edge of an integer type: 4294967295 is the largest uint32,
    // 9223372036854775807 the largest int64 and 18446744073709551615 the largest uint64, each
    // followed by its successor. The rest try fractions, exponents and values too large for a
    // double.
    const char* numbers[] = {"0",
                             "-0",
                             "1",
                             "-1",
                             "436",
                             "2147484157",
                             "4294967295",
                             "4294967296",
                             "9223372036854775807",
                             "9223372036854775808",
                             "-9223372036854775808",
                             "-9223372036854775809",
                             "18446744073709551615",
                             "18446744073709551616",
                             "1.5",
                             "1e3",
                             "1E+2",
                             "-0.0",
                             "2.0",
                             "1e400",
                             "123456789012345678901234567890"};
    // None of these is a number in JSON's grammar, so they must fail as syntax and not as a field
    // of the wrong kind.
    const char* invalid[] = {"01", "1.", "-", "+1", ".5"};
    if (Below(30) == 0) return Pick(invalid);
    if (Below(3) == 0) return std::to_string(static_cast<int64_t>(rng_()) - (1ll << 31));
    return Pick(numbers);
  }

  std::string TimeText() {
    const char* times[] = {"\"yesterday\"",
                           "\"2025-12-20 23:01:01Z\"",
                           "\"2025-12-20T23:01:01\"",
                           "\"2025-12-20T23:01:01.Z\"",
                           "\"2025-12-20T23:01:01.1234567890Z\"",
                           "\"2025-02-30T00:00:00Z\"",
                           "\"2025-12-20T24:00:00Z\"",
                           "\"2025-12-20T23:01:01+24:00\"",
                           "\"2025-12-20t23:01:01z\"",
                           "\"\"",
                           "\"0000-01-01T00:00:00Z\"",
                           "\"9999-12-31T23:59:59.999999999-23:59\"",
                           "\"2025-12-20T23:01:01\\u005a\""};
    if (Below(4) == 0) return Pick(times);
    return "\"" + codec::FormatRFC3339(SomeTime()).value() + "\"";
  }

  std::string Base64Text() {
    const char* broken[] = {"\"aGk\"", "\"%%\"",       "\"aGk==\"",      "\"====\"", "\"aG=k\"",
                            "\"Y\"",   "\"YQ==YQ==\"", "\"aGk\\u003d\"", "\"aG k=\""};
    if (Below(5) == 0) return Pick(broken);
    // Short lengths of 0 to 29 bytes meet each of the three padding cases. The long one, 4096
    // bytes, becomes 5464 characters.
    return "\"" + codec::EncodeBase64(Bytes(Below(4) == 0 ? 4096 : Below(30))) + "\"";
  }

  // Mostly a value of the key's own type, else null or anything.
  std::string FieldValue(std::string_view key) {
    if (Below(8) == 0) return "null";
    if (Below(6) == 0) return AnyValue(1);
    if (key == "size" || key == "mode") return Number();
    if (key == "modTime" || key == "age") return TimeText();
    if (key == "isDir") return Below(2) == 0 ? "true" : "false";
    if (key == "content") return Base64Text();
    return Text();
  }

  // From depth 3 on only the six cases without nesting remain, which stops lists and unknown keys
  // from nesting further. Known fields go through FieldValue, which starts again at depth 1.
  std::string AnyValue(int depth) {
    switch (Below(depth > 2 ? 6 : 9)) {
      case 0:
        return "null";
      case 1:
        return Below(2) == 0 ? "true" : "false";
      case 2:
      case 3:
        return Number();
      case 4:
        return Text();
      case 5:
        return Below(2) == 0 ? TimeText() : Base64Text();
      case 6: {
        std::string s = "[";
        // The counter runs down, so n > 1 means that another element follows and needs a comma.
        for (size_t n = Below(4); n > 0; --n) s += AnyValue(depth + 1) + (n > 1 ? "," : "");
        return s + "]";
      }
      case 7:
        return Record(kFileKeys, depth + 1);
      default: {
        if (Below(4) != 0) return Record(kOtherKeys, depth + 1);
        // Nesting around Boost's depth limit of 32.
        const size_t levels = 28 + Below(8);
        // 28 to 35 empty brackets, plus whatever already encloses them, land on both sides of the
        // limit.
        return std::string(levels, '[') + std::string(levels, ']');
      }
    }
  }

  // Draws up to eight keys independently of each other, so duplicates, missing keys and any order
  // come about by themselves.
  template <size_t N>
  std::string Record(const std::string_view (&keys)[N], int depth = 0) {
    std::string s = "{" + Space();
    for (size_t n = Below(9); n > 0; --n) {
      const bool known = Below(10) < 7;
      const std::string_view key = known ? Pick(keys) : Pick(kOtherKeys);
      s += "\"" + std::string(key) + "\"" + Space() + ":" + Space();
      s += known ? FieldValue(key) : AnyValue(depth + 1);
      s += Space() + (n > 1 ? "," : "") + Space();
    }
    return s + "}";
  }

  std::string List() {
    std::string s = "[" + Space();
    for (size_t n = Below(6); n > 0; --n) {
      const size_t kind = Below(10);
      // Four in ten elements come from the encoder, four are generated records, one is null and
      // one is anything, which may not be a record at all.
      s += kind < 4   ? WrittenFile()
           : kind < 8 ? Record(kFileKeys, 1)
           : kind < 9 ? "null"
                      : AnyValue(1);
      s += Space() + (n > 1 ? "," : "") + Space();
    }
    return s + "]";
  }

  // Cut short, followed by more bytes, or with one byte changed, added or removed.
  std::string Broken(std::string doc) {
    // The position may equal the size: cutting there keeps the whole document and inserting there
    // appends. Changing or removing a byte needs one to be present, hence the checks below.
    const size_t at = Below(doc.size() + 1);
    // Structural characters, a NUL, which must not end the input early, and 0xc3, which begins a
    // two-byte UTF-8 sequence.
    const char bytes[] = {'{', '}', '[', ']',  '"', ',',  ':',
                          '0', '5', 'a', '\\', ' ', '\0', '\xc3'};
    switch (Below(5)) {
      case 0:
        return doc.substr(0, at);
      case 1:
        return doc + Pick({" ", "\n", "x", "{}", "[]", "null", ",", " 1"});
      case 2:
        if (at < doc.size()) doc[at] = Pick(bytes);
        return doc;
      case 3:
        return doc.insert(at, 1, Pick(bytes));
      default:
        return at < doc.size() ? doc.erase(at, 1) : doc;
    }
  }

  std::mt19937 rng_;
};

std::string Shown(std::string_view doc) {
  std::string s;
  // Read as unsigned, since a negative char would give a negative index into the digit table. The
  // byte 0xc3 is shown as \xc3, from digits 12 and 3.
  for (unsigned char c : doc.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      s += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
  }
  return doc.size() > 300 ? s + "..." : s;
}

TEST(DecodeJSON, AgreesWithTheTreeDecodersOnGeneratedValues) {
  Generator gen(20251221);
  int failures = 0;
  // The fixed seed lets a failure be repeated, and ten failures end the loop so that a general
  // fault does not flood the log.
  for (int i = 0; i < 6000 && failures < 10; ++i) {
    const std::string doc = gen.Document();
    const std::string problem = reference::Difference(doc);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << problem << "\n  input: " << Shown(doc);
    }
  }
}

// Inputs that take each rare turn of the decoders, so that they are met in every run.
TEST(DecodeJSON, AgreesWithTheTreeDecodersOnChosenCases) {
  // A key that is long and also ends in an escape, so it has to be assembled from pieces before it
  // can be found unknown.
  const std::string longKey = "\"" + std::string(5000, 'k') + "\\u0041\"";
  const std::string cases[] = {
      // duplicates: the last value counts, at the place of the first key
      R"({"size":"x","name":1,"size":2})",
      R"({"size":"x","size":2})",
      R"({"name":"a","name":null})",
      R"({"name":"a","name":5,"name":"b"})",
      R"({"modTime":"bad","isDir":1,"modTime":"2025-12-20T23:01:01Z"})",
      R"({"content":"%%","age":"x","content":"aGk="})",
      R"({"age":"2025-12-20T23:01:01Z","content":"aGk=","content":null})",
      // keys and strings in pieces
      R"({"n\u0061me":"\u00fcber \"quoted\"","path":"\/a"})",
      "{" + longKey + ":{\"name\":1},\"name\":\"n\"}",
      R"({"age":"2025-12-20T23:01:01\u005a","content":"aGk\u003d"})",
      // a field error loses against a syntax error later on
      R"({"size":"x"} x)",
      R"([{"size":"x"},{)",
      R"([{"size":"x"},{"mode":-1}])",
      R"([null,{"name":"n"},3])",
      R"([[{"name":"n"}]])",
      R"({"name":{"name":1},"size":[1,{"size":"x"}]})",
      R"({"other":{"size":1},"name":5,"size":"x"})",
      "",
      " ",
      "null",
      "nul",
      "-0",
      "[]",
      "[null]",
      "{}",
      R"({"isDir":null,"size":null,"mode":null,"modTime":null})",
  };
  for (const std::string& doc : cases) {
    EXPECT_EQ(reference::Difference(doc), "") << Shown(doc);
  }
}

}  // namespace
}  // namespace morgenfeld::filesystem
