/*
 * Runs the HTTP layer's value helpers against tables of input and expected output. The pure
 * functions are called directly, while Redirect and Error need a ResponseWriter, so their tests
 * start a TestServer whose handler makes the call and then inspect what a client receives on its
 * port. The table loops attach the input to a failure, so a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::string_literals;

TEST(Mime, TypeByExtension) {
  // Case is ignored, as LOGO.PNG shows, and htmx.min.js resolves by its last extension. An unknown
  // or absent extension yields an empty string rather than a default type, so the caller has to
  // handle that result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"site.css", "text/css; charset=utf-8"},
      {"htmx.min.js", "text/javascript; charset=utf-8"},
      {"a/b/index.html", "text/html; charset=utf-8"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"favicon.png", "image/png"},
      {"LOGO.PNG", "image/png"},
      {"Outfit.woff2", "font/woff2"},
      {"photo.jpeg", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"notes.md", ""},
      {"noext", ""},
      {"dir.d/noext", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(TypeByExtension(name), type) << name;
}

TEST(Mime, DetectContentType) {
  // The s suffix builds a std::string with its full length. Without it the conversion from a C
  // string would stop at the first zero byte, and the image/x-icon row would arrive empty. The
  // literal before "binary" is split because a hex escape takes every hex digit that follows, and
  // b is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p >x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"wOFF\x00"s, "font/woff"},
      {"wOF2\x00"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"\x01\x02\x03"
       "binary"s,
       "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : cases) {
    // PrintToString escapes unprintable bytes, which keeps a failure on binary input readable.
    EXPECT_EQ(DetectContentType(data), type) << ::testing::PrintToString(data);
  }
}

TEST(Url, ParseQuery) {
  using Q = std::multimap<std::string, std::string>;
  // A pair with a broken escape or a semicolon is dropped while its neighbours survive:
  // bad=%zz&ok=1 leaves only ok. Splitting comes before decoding, so k%3D=%26 gives the key "k="
  // with the value "&". An empty key is kept, but the empty piece between two ampersands is
  // skipped.
  const std::vector<std::pair<std::string, Q>> cases = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
      {"q=%20x+y&flag", {{"q", " x y"}, {"flag", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"a;b=1&c=2", {{"c", "2"}}},
      {"=v&&k=", {{"", "v"}, {"k", ""}}},
      {"k%3D=%26", {{"k=", "&"}}},
  };
  // Multimap equality compares in iteration order and equal keys keep their insertion order, so
  // the a row also requires 1 to come before 3.
  for (const auto& [raw, want] : cases) EXPECT_EQ(ParseQuery(raw), want) << raw;
}

TEST(Url, CleanPath) {
  // The result starts with a slash and loses a trailing one unless it is the root. In
  // /a/./b/../../c the dot is dropped, the first .. removes b and the second removes a, leaving
  // /c. A .. at the root stays there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"a/b", "/a/b"}, {"/a//b/", "/a/b"},       {"/../a", "/a"},
      {"/a/b/..", "/a"}, {"/./", "/"},    {"/a/./b/../../c", "/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Url, EscapeSegmentKeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(EscapeSegment("kueste-1.2_~"), "kueste-1.2_~");
  // The slash is encoded as well, because left raw it would split the segment in two.
  EXPECT_EQ(EscapeSegment("a b/c?d#e"), "a%20b%2Fc%3Fd%23e");
  // Encoding goes byte by byte, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(EscapeSegment("\xc3\xbc"
                          "ber"),
            "%C3%BCber");
}

TEST(Header, NamesIgnoreCaseAndAreCanonical) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  // Set replaces the field that was added in lower case, whereas the second Add of X-Multi keeps
  // the first value.
  h.Set("CONTENT-TYPE", "b");
  EXPECT_EQ(h.Get("Content-Type"), "b");
  EXPECT_EQ(h.Values("x-MULTI"), (std::vector<std::string>{"1", "2"}));
  // One Content-Type and two X-Multi fields. The assertion stops the test before the index below
  // could run past the end.
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  h.Del("X-MULTI");
  EXPECT_FALSE(h.Has("x-multi"));
  EXPECT_EQ(h.Get("missing"), "");

  // A letter is raised at the start and after each hyphen, and other letters are lowered. A name
  // with a byte that is not allowed in a field name, such as a space, CR or 0xE9, comes back
  // unchanged.
  const std::pair<std::string, std::string> names[] = {
      {"x-FOO-bar", "X-Foo-Bar"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1st_try.v2", "1st_try.v2"},
      {"~tilde", "~tilde"},
      {"bad name", "bad name"},
      {"h\xe9"
       "ader",
       "h\xe9"
       "ader"},
      {"CR\r", "CR\r"},
  };
  for (const auto& [given, canonical] : names) {
    Header named;
    named.Add(given, "v");
    EXPECT_EQ(named.Fields()[0].first, canonical) << given;
  }
}

TEST(Request, CopiesShareTheUrlRecord) {
  Request r;
  r.url->path = "/de/foo";
  Request copy = r.WithContext(r.ctx.WithValue(1, std::string("v")));
  // The copy holds the same url pointer, so a path rewritten through one request is seen through
  // the other.
  copy.url->path = "/foo";
  EXPECT_EQ(r.url->path, "/foo");
  EXPECT_EQ(*copy.ctx.Value<std::string>(1), "v");
  // WithContext gives the new value to the copy alone; looking up an absent key yields a null
  // pointer.
  EXPECT_EQ(r.ctx.Value<std::string>(1), nullptr);
  copy.pathValues["uid"] = "x";
  EXPECT_EQ(copy.PathValue("uid"), "x");
  EXPECT_EQ(copy.PathValue("other"), "");
}

TEST(Redirect, LocationAndBody) {
  struct Case {
    std::string method;
    std::string url;
    std::string location;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
  };
  // The request path is /a/b, so relative targets resolve against /a/: c becomes /a/c and ../c/
  // becomes /c/. A target with a host passes through untouched, even with .. in it. Location gets
  // percent escapes, while the link in the body keeps the raw bytes and escapes & for HTML. HEAD
  // keeps the type without a body, and POST has neither.
  const std::vector<Case> cases = {
      {"GET", "c", "/a/c", "<a href=\"/a/c\">Found</a>.\n"},
      {"GET", "../c/", "/c/", "<a href=\"/c/\">Found</a>.\n"},
      {"GET", "", "/a/", "<a href=\"/a/\">Found</a>.\n"},
      {"GET", "/x/./y//z/", "/x/y/z/", "<a href=\"/x/y/z/\">Found</a>.\n"},
      {"GET", "/de/f\xC3\xBC?x=1&y=2", "/de/f%C3%BC?x=1&y=2",
       "<a href=\"/de/f\xC3\xBC?x=1&amp;y=2\">Found</a>.\n"},
      {"GET", "https://other.example/p/../q", "https://other.example/p/../q",
       "<a href=\"https://other.example/p/../q\">Found</a>.\n"},
      {"GET", "//host/p", "//host/p", "<a href=\"//host/p\">Found</a>.\n"},
      {"HEAD", "/x", "/x", ""},
      {"POST", "/x", "/x", "", ""},
  };
  // The target travels in a request header, so one server can answer every row.
  testing::TestServer server(
      [](ResponseWriter& w, const Request& r) { Redirect(w, r, r.header.Get("X-To"), 302); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto r = testsupport::Request(server.port(), c.method, "/a/b", {"X-To: " + c.url});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Redirect, PresetContentTypeSuppressesBody) {
  testing::TestServer server([](ResponseWriter& w, const Request& r) {
    // A type set beforehand tells Redirect that its HTML link would not fit, so it sends only the
    // status and Location.
    w.header().Set("Content-Type", "application/json");
    Redirect(w, r, "/y", 301);
  });
  auto r = testsupport::Request(server.port(), "GET", "/x");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
}

TEST(Error, ReplacesTypeAndLength) {
  testing::TestServer server([](ResponseWriter& w, const Request&) {
    w.header().Set("Content-Type", "text/html");
    w.header().Set("Content-Length", "999");
    Error(w, "nope", 418);
  });
  auto r = testsupport::Request(server.port(), "GET", "/");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.reason, "I'm a teapot");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // Four letters plus the newline that Error appends; the 999 set by the handler must not survive.
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.body, "nope\n");
}

}  // namespace
}  // namespace morgenfeld::platform::http
