// How an image's bytes go out, over a recording writer: tags, conditional answers, codings.
#include "internal/handlers/handleimage/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "tests/support/recording_writer.h"

namespace morgenfeld::handleimage {
namespace {

namespace encoding = platform::encoding;
namespace http = platform::http;
using encoding::Coding;
using testing::RecordingWriter;

// The length 16 is needed because the literal contains zero bytes; without it the string would end
// after 8. With the padding it is 2016 bytes, so a PNG that stays uncompressed does so for its
// kind and not for being short.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(2000, 'A');
const std::string kDrawing = [] {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
  for (int i = 0; i < 40; ++i) {
    s += "<circle cx=\"" + std::to_string(i) + "\" cy=\"50\" r=\"10\" fill=\"#336699\"/>";
  }
  return s + "</svg>";
}();

// Builds a request from "Name: value" strings. Each must have a colon and exactly one space, since
// the value is taken from two characters after the colon.
http::Request Get(const std::vector<std::string>& fields, const std::string& method = "GET") {
  http::Request r;
  r.method = method;
  for (const std::string& field : fields) {
    size_t colon = field.find(':');
    r.header.Add(field.substr(0, colon), field.substr(colon + 2));
  }
  return r;
}

TEST(ImageAnswer, TagOfIsTheStrongTagAlsoWhenRemembered) {
  const std::string other = kPng + "B";
  // The second round asks for tags already made in the first, so a remembered tag is compared as
  // well as a fresh one.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TagOf(kPng), encoding::StrongTag(kPng));
    EXPECT_EQ(TagOf(other), encoding::StrongTag(other));
    EXPECT_EQ(TagOf(""), encoding::StrongTag(""));
  }
  // More images than a thread remembers: the forgotten ones are made again, the same.
  for (int i = 0; i < 100; ++i) {
    std::string bytes = kPng + std::to_string(i);
    EXPECT_EQ(TagOf(bytes), encoding::StrongTag(bytes));
  }
  EXPECT_EQ(TagOf(kPng), encoding::StrongTag(kPng));
  std::string elsewhere;
  // Another thread has to arrive at the same tag. The join comes before elsewhere is read, so the
  // two threads do not use it at once.
  std::thread([&] { elsewhere = TagOf(other); }).join();
  EXPECT_EQ(elsewhere, encoding::StrongTag(other));
}

// The coding follows both the text flag and the size: the drawing goes out in brotli for "gzip,
// br", but its first 200 bytes stay plain even when "br" is accepted, and so does the PNG.
TEST(ImageAnswer, SendsTextImagesInTheAcceptedCodingAndOthersAsTheyAre) {
  struct Case {
    std::string name;
    std::string bytes;
    bool text;
    std::string acceptEncoding;
    Coding want;
  } cases[] = {
      {"svg br", kDrawing, true, "gzip, br", Coding::kBrotli},
      {"svg gzip", kDrawing, true, "gzip", Coding::kGzip},
      {"svg none", kDrawing, true, "", Coding::kIdentity},
      {"svg refused", kDrawing, true, "br;q=0, gzip;q=0", Coding::kIdentity},
      {"short svg", kDrawing.substr(0, 200), true, "br", Coding::kIdentity},
      {"png br", kPng, false, "br, gzip", Coding::kIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    // Set before Send as the caller would have it; the check below fails if Send adds a second
    // Vary value.
    w.header().Set("Vary", "HX-Request,Accept-Language,Accept-Encoding");
    http::Request r = Get(c.acceptEncoding.empty()
                              ? std::vector<std::string>{}
                              : std::vector<std::string>{"Accept-Encoding: " + c.acceptEncoding});
    Send(w, r, c.bytes, c.text);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Encoding"), encoding::Name(c.want));
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
    // The tag is that of the bytes sent, after coding, so the brotli and gzip forms of one drawing
    // carry different tags.
    EXPECT_EQ(w.headers().Get("ETag"), encoding::StrongTag(w.body()));
    EXPECT_EQ(w.headers().Values("Vary"),
              std::vector<std::string>{"HX-Request,Accept-Language,Accept-Encoding"});
    // Runs for the identity coding too, where the body has to come back unchanged.
    auto [decoded, err] = encoding::Decompress(c.want, w.body());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(decoded == c.bytes);
  }
}

// A match is a weak comparison against any tag in the list, so W/ before the tag and a stale tag
// ahead of it both still give 304, as does "*".
TEST(ImageAnswer, AnswersAHeldImageWithNotModified) {
  const std::string tag = encoding::StrongTag(kPng);
  struct Case {
    std::string method;
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {"GET", tag, 304},        {"GET", "W/" + tag, 304}, {"GET", "\"old\", " + tag, 304},
      {"GET", "*", 304},        {"HEAD", tag, 304},       {"GET", "\"old\"", 200},
      {"HEAD", "\"old\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ifNoneMatch);
    RecordingWriter w;
    w.header().Set("Content-Type", "image/png");
    Send(w, Get({"If-None-Match: " + c.ifNoneMatch}, c.method), kPng, false);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("ETag"), tag);
    // The stale HEAD case expects the full body as well: Send writes it whatever the method, and
    // the recording writer keeps it.
    EXPECT_EQ(w.body(), c.status == 304 ? "" : kPng);
    // A 304 carries the tag but no length.
    EXPECT_EQ(w.headers().Has("Content-Length"), c.status == 200);
  }
}

}  // namespace
}  // namespace morgenfeld::handleimage
