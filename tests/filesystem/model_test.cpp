/*
 * Checks the JSON form of files, file lists and cached bodies, and which errors count as not
 * found. Writing is compared with exact text, and reading is checked by round trips into objects
 * that already hold other values, so leftovers would show. Failed reads must leave a record or
 * body as it was, while a failed list comes back empty. Failed writes must give an error and no
 * text.
 */
#include "internal/filesystem/model.h"
#include "internal/filesystem/json.h"

#include <gtest/gtest.h>

namespace morgenfeld::filesystem {
namespace {

namespace errors = platform::errors;

// The seconds name the instant, and the offset changes just how it is written: 1766271661 is
// 2025-12-20T23:01:01Z, but with offset 3600 it is written as 2025-12-21T00:01:01+01:00.
Time At(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// Compares through the accessors with EXPECT, so one run reports each field that differs.
void ExpectSame(const File& got, const File& want) {
  EXPECT_EQ(got.Name(), want.Name());
  EXPECT_EQ(got.Size(), want.Size());
  EXPECT_EQ(got.Mode(), want.Mode());
  EXPECT_EQ(got.ModTime(), want.ModTime());
  EXPECT_EQ(got.IsDir(), want.IsDir());
  EXPECT_EQ(got.ContentType(), want.ContentType());
  EXPECT_EQ(got.Path(), want.Path());
}

// Offers only the basic accessors, as a foreign store's entries might.
class BasicOnly final : public BasicFileInfo {
 public:
  bool IsDir() const override { return false; }
  Time ModTime() const override { return At(1766271661, 7, 3600); }
  // Octal, so the JSON holds 420 in decimal.
  uint32_t Mode() const override { return 0644; }
  std::string Name() const override { return "plain.txt"; }
  int64_t Size() const override { return 12; }
};

TEST(FileJSON, WritesCompactObjectWithAllKeysInOrder) {
  struct Case {
    File file;
    std::string want;
  };
  // Modes are written in decimal: 0664 is 436, and ModeDir | 0775 is 2147483648 + 509 =
  // 2147484157, which needs an unsigned field.
  const Case cases[] = {
      {File("a.md", 3, 0664, At(1766271661, 500000000, 3600), false, "text/markdown", "/p/a.md"),
       R"({"name":"a.md","size":3,"mode":436,"modTime":"2025-12-21T00:01:01.5+01:00",)"
       R"("isDir":false,"contentType":"text/markdown","path":"/p/a.md"})"},
      {File("p", 0, ModeDir | 0775, Time{}, true, "", "/p/"),
       R"({"name":"p","size":0,"mode":2147484157,"modTime":"0001-01-01T00:00:00Z",)"
       R"("isDir":true,"contentType":"","path":"/p/"})"},
      {ParseToFile(BasicOnly()),
       R"({"name":"plain.txt","size":12,"mode":420,"modTime":"2025-12-21T00:01:01.000000007+01:00",)"
       R"("isDir":false,"contentType":"","path":""})"},
  };
  for (const auto& c : cases) {
    auto [json, err] = c.file.MarshalJSON();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(json, c.want);
  }
}

TEST(FileJSON, RoundTripsEveryField) {
  // Extremes of each kind: the largest size and mode, the last nanosecond of year 9999, characters
  // that need escaping, bytes that are not UTF-8, and a default File.
  const File cases[] = {
      File("a.md", 3, 0664, At(1766271661, 123456789, -(3 * 3600 + 30 * 60)), false,
           "text/markdown; charset=utf-8", "/p/a.md"),
      File("Über uns", 0, ModeDir | 0775, At(0), true, "", "/Über uns/"),
      File("q\"uo\\te\n\t\x01<&>.txt", INT64_MAX, 0xffffffffu, At(253402300799, 999999999), false,
           "image/png", "/q\"uo\\te"),
      File("\xff\xfe not utf-8", -1, 0, Time{}, false, "", "/\xc3"),
      File(),
  };
  for (const auto& file : cases) {
    auto [json, err] = file.MarshalJSON();
    ASSERT_FALSE(err) << err.Message();
    // Starts with a non-zero value in every field, so a field the decoder forgets to set is
    // noticed.
    File back("old", 1, 1, At(5), true, "x", "/old");
    ASSERT_FALSE(back.UnmarshalJSON(json)) << json;
    ExpectSame(back, file);
  }
}

TEST(FileJSON, YearBeyond9999CannotBeWritten) {
  // One second after 9999-12-31T23:59:59Z, the last second that the round trip above can still
  // write.
  const File file("late", 1, 0664, At(253402300800), false, "", "/late");
  auto [json, err] = file.MarshalJSON();
  EXPECT_TRUE(err);
  EXPECT_EQ(json, "");
  // One record that cannot be written fails the whole list, even though the one before it is fine.
  auto [list, lerr] = MarshalFiles({File(), file});
  EXPECT_TRUE(lerr);
  EXPECT_EQ(list, "");
}

TEST(FileJSON, FailedDecodeLeavesRecordUnchanged) {
  // Broken syntax first, then values that are no object, bad times, numbers out of range and wrong
  // types. 9223372036854775808 and 4294967296 are one past the largest size and mode, and 1e3 is
  // refused although its value is whole.
  const char* cases[] = {
      "",
      "not json",
      R"({"name":"x")",
      R"({"name":"x"} trailing)",
      R"({"name":"x",})",
      R"([])",
      R"("text")",
      R"({"modTime":"yesterday"})",
      R"({"modTime":"2025-12-20 23:01:01Z"})",
      R"({"modTime":1766271661})",
      R"({"size":"3"})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":9223372036854775808})",
      R"({"mode":-1})",
      R"({"mode":4294967296})",
      R"({"isDir":"true"})",
      R"({"isDir":1})",
      R"({"name":7})",
      R"({"path":["a"]})",
  };
  const File original("keep", 9, 0664, At(1766271661, 1, 3600), false, "text/plain", "/keep");
  for (const char* input : cases) {
    // A fresh copy for each input, so damage done by one cannot show up under the next.
    File file = original;
    EXPECT_TRUE(file.UnmarshalJSON(input)) << input;
    ExpectSame(file, original);
  }
}

TEST(FileJSON, MissingKeysAreZeroAndUnknownKeysIgnored) {
  // Filled beforehand, because the decoder must reset what the input leaves out: size goes from 9
  // to 0 instead of staying.
  File file("keep", 9, 0664, At(1766271661), true, "text/plain", "/keep");
  ASSERT_FALSE(
      file.UnmarshalJSON(R"({"other":{"deep":[1,2,null]},"name":"n","contentType":null})"));
  ExpectSame(file, File("n", 0, 0, Time{}, false, "", ""));
}

TEST(FileListJSON, KeepsOrderAndEmptyListIsEmptyArray) {
  auto [empty, err] = MarshalFiles({});
  ASSERT_FALSE(err);
  EXPECT_EQ(empty, "[]");
  auto [none, derr] = UnmarshalFiles("[]");
  ASSERT_FALSE(derr);
  EXPECT_TRUE(none.empty());

  const std::vector<File> files = {
      File("b", 1, 0664, At(10, 0, 7200), false, "text/plain", "/b"),
      File("a", 0, ModeDir | 0775, At(20), true, "", "/a/"),
  };
  auto [json, merr] = MarshalFiles(files);
  ASSERT_FALSE(merr);
  EXPECT_EQ(json.front(), '[');
  auto [back, uerr] = UnmarshalFiles(json);
  ASSERT_FALSE(uerr);
  ASSERT_EQ(back.size(), 2u);
  ExpectSame(back[0], files[0]);
  ExpectSame(back[1], files[1]);
}

TEST(FileListJSON, RejectsNonListsAndBadElements) {
  // The last input holds a good list followed by a second one. Its element must not be handed out,
  // since the trailing text fails the whole decode.
  for (const char* input : {"{}", "not json", R"([{"size":"x"}])", "[1]", R"([{}] [])"}) {
    auto [files, err] = UnmarshalFiles(input);
    EXPECT_TRUE(err) << input;
    EXPECT_TRUE(files.empty()) << input;
  }
}

TEST(ReadFileJSON, RoundTripsArbitraryBytesAndAgeOffset) {
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  // The NUL string needs its explicit length, as construction from a plain literal would stop at
  // the first NUL.
  for (const std::string& content : {std::string(), std::string("\0\0\0", 3), every}) {
    readFile in{At(1766271661, 120000000, 3600), content};
    auto [json, err] = in.MarshalJSON();
    ASSERT_FALSE(err);
    readFile out{At(1), "old"};
    ASSERT_FALSE(out.UnmarshalJSON(json)) << json;
    EXPECT_EQ(out.Content, content);
    EXPECT_EQ(out.Age, in.Age);
  }
  // The instant is the epoch, but the text shows 01:00:00 because the offset of one hour is added
  // to the written time.
  auto [json, err] = readFile{At(0, 0, 3600), "hi"}.MarshalJSON();
  ASSERT_FALSE(err);
  EXPECT_EQ(json, R"({"age":"1970-01-01T01:00:00+01:00","content":"aGk="})");
}

TEST(ReadFileJSON, AbsentOrNullContentIsEmpty) {
  for (const char* input :
       {R"({"age":"2025-12-20T23:01:01Z"})", R"({"age":"2025-12-20T23:01:01Z","content":null})",
        R"({"age":"2025-12-20T23:01:01Z","content":""})"}) {
    // The old content must give way to the empty string in all three forms: absent, null and "".
    readFile f{At(1), "old"};
    ASSERT_FALSE(f.UnmarshalJSON(input)) << input;
    EXPECT_EQ(f.Content, "");
    EXPECT_EQ(f.Age, At(1766271661));
  }
}

TEST(ReadFileJSON, FailedDecodeLeavesValueUnchanged) {
  // In the third and fifth inputs the age is good and the content is not, so the age must not be
  // stored before the content has been decoded.
  for (const char* input : {"nope", R"({"age":"soon","content":""})",
                            R"({"age":"2025-12-20T23:01:01Z","content":"%%"})", R"({"content":5})",
                            R"({"age":"2025-12-20T23:01:01Z","content":"aGk"})"}) {
    readFile f{At(1), "old"};
    EXPECT_TRUE(f.UnmarshalJSON(input)) << input;
    EXPECT_EQ(f.Content, "old");
    EXPECT_EQ(f.Age, At(1));
  }
  auto [json, err] = readFile{At(253402300800), "x"}.MarshalJSON();
  EXPECT_TRUE(err);
  EXPECT_EQ(json, "");
}

TEST(IsNotFound, AMissingFileOrARefusedNameAsSuchOrWrapped) {
  // The status sits inside the store error, so IsNotFound has to look through the outer error to
  // find it.
  const auto notFound =
      errors::Make<StoreError>("PROPFIND", "/x/", errors::Make<StatusCodeError>(404));
  EXPECT_EQ(notFound.Message(), "PROPFIND /x/: 404");
  struct Case {
    Error err;
    bool want;
  };
  // A 403 counts only when its second argument is true. Wrapping with just a message keeps the
  // answer, wrapping with the code kInternal hides it, and a text that merely reads "404" does not
  // count.
  const Case cases[] = {
      {notFound, true},
      {errors::Make<StoreError>("ReadStream", "/a", errors::Make<StatusCodeError>(404)), true},
      {errors::Make<StoreError>("ReadStream", "/a", errors::Make<StatusCodeError>(500)), false},
      {errors::Make<StoreError>("GET", "/a", errors::New("connection refused")), false},
      {errors::Make<StoreError>("PROPFIND", "/x/", errors::Make<StatusCodeError>(403, true)), true},
      {errors::Make<StoreError>("PROPFIND", "/", errors::Make<StatusCodeError>(403, false)), false},
      {errors::Make<StoreError>("Stat", "/a/..", errors::Make<InvalidNameError>("a dot segment")),
       true},
      {errors::Make<StatusCodeError>(404), true},
      {errors::Wrap("could not get path: PROPFIND /x/: 404", notFound), true},
      {errors::Wrap(errors::Code::kInternal, "no page", notFound), false},
      {errors::New("404"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNotFound(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace morgenfeld::filesystem
