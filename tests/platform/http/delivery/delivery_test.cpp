// The delivery layer of the HTML pages over a recording writer: codings, tags, conditional
// answers, and the answers it leaves as they are written.
#include "internal/platform/http/delivery/delivery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/html/html.h"
#include "internal/platform/log/log.h"
#include "tests/support/recording_writer.h"
#include "web/layouts/layouts.h"

namespace {

namespace context = morgenfeld::platform::context;
namespace encoding = morgenfeld::platform::encoding;
namespace errors = morgenfeld::platform::errors;
namespace html = morgenfeld::platform::html;
namespace http = morgenfeld::platform::http;
namespace mlog = morgenfeld::platform::log;
namespace delivery = morgenfeld::platform::http::delivery;
using encoding::Coding;
using morgenfeld::testing::RecordingWriter;

// Already names Accept-Encoding, so the layer has nothing to add to answers made through Serve,
// and the tests can demand the field back unchanged.
constexpr const char* kVary = "HX-Request,Accept-Language,Accept-Encoding";
constexpr const char* kCacheControl = "public, max-age=45";

// A page of some 5 KB, as the sample site's pages are.
const std::string kPage = [] {
  // Each row adds 51 bytes and the digits of its number, which makes about 5300 bytes with the
  // frame. That is more than one piece of 4096 bytes, and more than the hold limit of 1000 that
  // the streaming tests set.
  std::string s = "<!doctype html><html lang=\"de\"><body><main class=\"text-white\">";
  for (int i = 0; i < 100; ++i) {
    s += "<div class=\"grid grid-cols-1\"><h2>Seite " + std::to_string(i) + "</h2></div>";
  }
  return s + "</main></body></html>";
}();

// A handler that writes `body` in pieces of `piece` bytes and flushes at the end, as a rendering
// does.
http::Handler Writes(std::string body, size_t piece = 4096) {
  // The lambda keeps copies of body and piece because it runs after Writes has returned. A failing
  // ASSERT ends just the handler, not the test. With default options the Flush does not push a
  // held page out: the layer can still tag and compress it whole.
  return [body, piece](http::ResponseWriter& w, const http::Request&) {
    for (size_t at = 0; at < body.size(); at += piece) {
      ASSERT_FALSE(w.Write(std::string_view(body).substr(at, piece)));
    }
    ASSERT_FALSE(w.Flush());
  };
}

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// The answer of `next` behind the delivery layer for a request with `fields` ("Name: value"),
// where the cache layer has set its fields before, as on the site.
Answer Serve(const http::Handler& next, const std::vector<std::string>& fields,
             const std::string& method = "GET", delivery::DeliveryOptions options = {}) {
  http::Request r;
  r.method = method;
  for (const std::string& field : fields) {
    // Needs exactly ": " between name and value: in "If-None-Match: *" the colon is at 13 and the
    // value starts at 15. Add keeps repeated names as separate field lines, which some cases rely
    // on.
    size_t colon = field.find(':');
    r.header.Add(field.substr(0, colon), field.substr(colon + 2));
  }
  RecordingWriter w;
  w.header().Set("Cache-Control", kCacheControl);
  w.header().Set("Vary", kVary);
  // The options give a middleware, the middleware wraps next, and the result handles the request.
  // The fields above must be set before this, since the layer may send the header during the call.
  delivery::deliveryMiddleware(options)(next)(w, r);
  return {w.status(), w.headers(), w.body()};
}

TEST(Delivery, NegotiatesTheCodingOfWholePages) {
  struct Case {
    std::vector<std::string> acceptEncoding;
    Coding want;
  } cases[] = {
      {{}, Coding::kIdentity},
      {{"gzip"}, Coding::kGzip},
      {{"br"}, Coding::kBrotli},
      {{"gzip, deflate, br, zstd"}, Coding::kBrotli},
      {{"br;q=0.5, gzip"}, Coding::kGzip},
      {{"gzip;q=0, br;q=0"}, Coding::kIdentity},
      {{"identity"}, Coding::kIdentity},
      {{"*"}, Coding::kBrotli},
      {{"deflate"}, Coding::kIdentity},
      {{"gzip", "br"}, Coding::kBrotli},
  };
  std::set<std::string> tags;
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    std::string trace;
    for (const std::string& value : c.acceptEncoding) {
      fields.push_back("Accept-Encoding: " + value);
      trace += value + " | ";
    }
    SCOPED_TRACE(trace);
    Answer a = Serve(Writes(kPage), fields);
    EXPECT_EQ(a.status, 200);
    // Name is empty for identity, so this also demands that an uncompressed answer announces no
    // coding.
    EXPECT_EQ(a.header.Get("Content-Encoding"), encoding::Name(c.want));
    // The tag is taken from the bytes sent, after compression, not from the page.
    EXPECT_EQ(a.header.Get("ETag"), encoding::StrongTag(a.body));
    EXPECT_EQ(a.header.Values("Vary"), std::vector<std::string>{kVary});
    EXPECT_EQ(a.header.Get("Cache-Control"), kCacheControl);
    auto [decoded, err] = encoding::Decompress(c.want, a.body);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(decoded == kPage);
    if (c.want == Coding::kIdentity) {
      // Type and length stay the HTTP layer's, as without this layer.
      EXPECT_FALSE(a.header.Has("Content-Type"));
      EXPECT_FALSE(a.header.Has("Content-Length"));
    } else {
      EXPECT_LT(a.body.size(), kPage.size());
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    }
    // Ten cases go in and three tags must remain, so requests that end in the same coding must
    // also get the same tag.
    tags.insert(a.header.Get("ETag"));
  }
  // Each representation has a tag of its own.
  EXPECT_EQ(tags.size(), 3u);
}

TEST(Delivery, AnswersMatchingConditionalRequestsWithNotModified) {
  const std::string tag = encoding::StrongTag(kPage);
  // This tag depends on the compressed bytes, so a first request fetches it. Were it equal to tag,
  // the cases that offer the tag of the other representation could not tell a right answer from a
  // wrong one.
  const std::string brTag = Serve(Writes(kPage), {"Accept-Encoding: br"}).header.Get("ETag");
  ASSERT_NE(brTag, tag);
  // If-None-Match compares weakly, so a W/ prefix still matches, and the tag may come later in a
  // list or on a second line. Without its quotes it is no entity tag, and behind the malformed
  // member "garbage" a valid one no longer counts: both get the full page.
  struct Case {
    std::string method;
    std::vector<std::string> fields;
    int status;
  } cases[] = {
      {"GET", {"If-None-Match: " + tag}, 304},
      {"GET", {"If-None-Match: W/" + tag}, 304},
      {"GET", {"If-None-Match: \"stale\", " + tag}, 304},
      {"GET", {"If-None-Match: \"stale\"", "If-None-Match: " + tag}, 304},
      {"GET", {"If-None-Match: *"}, 304},
      {"GET", {"If-None-Match: \"stale\""}, 200},
      {"GET", {"If-None-Match: " + tag.substr(1, tag.size() - 2)}, 200},
      {"GET", {"If-None-Match: garbage, " + tag}, 200},
      // The tag of another representation of the same page.
      {"GET", {"If-None-Match: " + brTag}, 200},
      {"GET", {"If-None-Match: " + brTag, "Accept-Encoding: br"}, 304},
      {"GET", {"If-None-Match: " + tag, "Accept-Encoding: br"}, 200},
      {"HEAD", {"If-None-Match: " + tag}, 304},
      {"HEAD", {"If-None-Match: \"stale\""}, 200},
      // Only a reading request is answered by the cached copy.
      {"POST", {"If-None-Match: " + tag}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.fields[0] + (c.fields.size() > 1 ? " | " + c.fields[1] : ""));
    Answer a = Serve(Writes(kPage), c.fields, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Cache-Control"), kCacheControl);
    EXPECT_EQ(a.header.Get("Vary"), kVary);
    // Relies on the cases putting Accept-Encoding last. The tag of the chosen representation is
    // expected on a 304 as well as on a 200.
    bool asksBrotli = c.fields.back() == "Accept-Encoding: br";
    EXPECT_EQ(a.header.Get("ETag"), asksBrotli ? brTag : tag);
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.header.Has("Content-Encoding"));
      EXPECT_FALSE(a.header.Has("Content-Length"));
    } else {
      // This includes HEAD: the layer passes the body to the writer there as it does for GET.
      EXPECT_EQ(encoding::StrongTag(a.body), a.header.Get("ETag"));
    }
  }
}

TEST(Delivery, LeavesOtherAnswersAsTheyAreWritten) {
  const std::string binary(1000, '\x01');
  struct Case {
    std::string name;
    http::Handler next;
    int status;
    std::string body;
    // Whether a tag is expected: a 200 without a coding of its own gets one, even with an empty
    // body; the errors and the already encoded answer do not.
    bool tagged;
  } cases[] = {
      {"500 without body",
       [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(500); }, 500, "", false},
      {"404 with body",
       [](http::ResponseWriter& w, const http::Request&) {
         w.WriteHeader(404);
         (void)w.Write(kPage);
       },
       404, kPage, false},
      {"already encoded",
       [](http::ResponseWriter& w, const http::Request&) {
         w.header().Set("Content-Encoding", "gzip");
         (void)w.Write(kPage);
       },
       200, kPage, false},
      {"too short to compress", Writes("<p>kurz</p>"), 200, "<p>kurz</p>", true},
      {"not compressible",
       [&binary](http::ResponseWriter& w, const http::Request&) {
         w.header().Set("Content-Type", "image/png");
         (void)w.Write(binary);
       },
       200, binary, true},
      {"sniffed as not compressible", Writes(binary), 200, binary, true},
      {"empty", [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(200); }, 200, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client takes both codings, so a body left uncompressed is due to the answer and not to
    // the request.
    Answer a = Serve(c.next, {"Accept-Encoding: br, gzip"});
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.body == c.body);
    EXPECT_EQ(a.header.Get("Content-Encoding"), c.name == "already encoded" ? "gzip" : "");
    EXPECT_EQ(a.header.Get("ETag"), c.tagged ? encoding::StrongTag(c.body) : "");
    EXPECT_FALSE(a.header.Has("Content-Length"));
    EXPECT_EQ(a.header.Values("Vary"), std::vector<std::string>{kVary});
  }
}

TEST(Delivery, AddsAcceptEncodingToVaryWhereItIsMissing) {
  struct Case {
    std::vector<std::string> vary;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"Accept-Encoding"}},
      {{"HX-Request"}, {"HX-Request", "Accept-Encoding"}},
      {{"HX-Request, accept-encoding"}, {"HX-Request, accept-encoding"}},
      {{"Cookie", "Accept-Encoding"}, {"Cookie", "Accept-Encoding"}},
      {{"*"}, {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vary.empty() ? "none" : c.vary[0]);
    // Serve would set a Vary of its own, so it is not used here. The request names no coding, yet
    // Accept-Encoding must be listed: a cache has to know that the uncompressed answer depends on
    // that field too. A name already there is found inside a list and without regard to case, and
    // "*" covers it.
    RecordingWriter w;
    for (const std::string& v : c.vary) w.header().Add("Vary", v);
    http::Request r;
    r.method = "GET";
    delivery::deliveryMiddleware()(Writes(kPage))(w, r);
    EXPECT_EQ(w.headers().Values("Vary"), c.want);
  }
}

TEST(Delivery, StreamsAnswersBeyondTheHoldLimit) {
  RecordingWriter w;
  size_t sentWhileWriting = 0;
  http::Handler next = [&](http::ResponseWriter& out, const http::Request&) {
    for (size_t at = 0; at < kPage.size(); at += 300) {
      ASSERT_FALSE(out.Write(std::string_view(kPage).substr(at, 300)));
    }
    ASSERT_FALSE(out.Flush());
    // Read before control returns to the layer, so it shows what had gone out by then. Three
    // pieces of 300 bytes make 900 and the fourth passes the limit of 1000; after the flush the
    // whole page must be out.
    sentWhileWriting = w.body().size();
  };
  http::Request r;
  r.method = "GET";
  r.header.Add("Accept-Encoding", "br");
  delivery::DeliveryOptions options;
  options.holdLimit = 1000;
  delivery::deliveryMiddleware(options)(next)(w, r);
  EXPECT_EQ(sentWhileWriting, kPage.size());
  EXPECT_TRUE(w.body() == kPage);
  // The header was sent before the whole body was known, so there is no tag. Brotli was accepted
  // but is not used, as streamLong is left at its default.
  EXPECT_FALSE(w.headers().Has("ETag"));
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));
}

// Content mode's options: error pages compressed whole, long pages compressed as they are
// written, the flushed part sent on the way.
TEST(Delivery, CompressesErrorsAndLongAnswersWhenAsked) {
  struct Case {
    int status;
    std::string accept;
    size_t holdLimit;
  } cases[] = {
      {404, "br", 1024 * 1024}, {404, "gzip", 1024 * 1024}, {200, "br", 1000},
      {200, "gzip", 1000},      {404, "br", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.accept + " " + std::to_string(c.holdLimit));
    RecordingWriter w;
    size_t sentWhileWriting = 0;
    http::Handler next = [&](http::ResponseWriter& out, const http::Request&) {
      out.WriteHeader(c.status);
      for (size_t at = 0; at < kPage.size(); at += 300) {
        ASSERT_FALSE(out.Write(std::string_view(kPage).substr(at, 300)));
      }
      (void)out.Flush();
      sentWhileWriting = w.body().size();
    };
    http::Request r;
    r.method = "GET";
    r.header.Add("Accept-Encoding", c.accept);
    delivery::DeliveryOptions options;
    options.holdLimit = c.holdLimit;
    options.compressErrors = true;
    options.streamLong = true;
    delivery::deliveryMiddleware(options)(next)(w, r);
    // About 5300 bytes fit into 1024 * 1024 but not into 1000, so the limit alone decides which
    // way a case goes, whatever its status.
    const bool streamed = c.holdLimit < kPage.size();
    EXPECT_EQ(sentWhileWriting != 0, streamed);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Encoding"), c.accept);
    // The error pages get no tag even when held whole, and the long 200s are on their way before
    // one could be made. The length is known just when the body was compressed whole.
    EXPECT_FALSE(w.headers().Has("ETag"));
    EXPECT_EQ(w.headers().Has("Content-Length"), !streamed);
    auto [decoded, err] =
        encoding::Decompress(c.accept == "br" ? Coding::kBrotli : Coding::kGzip, w.body());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(decoded == kPage);
  }
}

// A handler with representations of its own keeps them; only its error pages are compressed.
TEST(Delivery, WithoutHoldingSuccessCompressesOnlyErrors) {
  delivery::DeliveryOptions options;
  options.compressErrors = true;
  options.holdSuccess = false;
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    Answer a = Serve(
        [status](http::ResponseWriter& w, const http::Request&) {
          if (status != 200) w.WriteHeader(status);
          (void)w.Write(kPage);
        },
        {"Accept-Encoding: gzip"}, "GET", options);
    EXPECT_EQ(a.status, status);
    EXPECT_FALSE(a.header.Has("ETag"));
    EXPECT_EQ(a.header.Get("Content-Encoding"), status == 200 ? "" : "gzip");
    // Checks both ways: the 200 must be the page byte for byte, and the 404 must not be.
    EXPECT_EQ(a.body == kPage, status == 200);
  }
}

// A rendering whose request ends while it runs keeps what the render step prescribes: status
// 200 with what was rendered, and the Error line; it gets no tag and no coding.
TEST(Delivery, SendsARenderingCutShortAsItCame) {
  const std::string part = kPage.substr(0, 4500);
  enum When { Before, Midway, AtTheEnd };
  struct Case {
    std::string name;
    When when;
    std::string body;
  } cases[] = {
      {"cancelled before", Before, ""},
      {"cancelled midway", Midway, part},
      {"cancelled after the last write", AtTheEnd, kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> errorLines;
    // The sink refers to locals of this loop pass, so it has to be reset below before they go out
    // of scope. Other log lines are dropped, so they do not disturb the count.
    mlog::SetSink([&](std::string_view line) {
      std::lock_guard lock(mutex);
      if (line.find(" ERROR ") != std::string_view::npos) errorLines.emplace_back(line);
    });
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    html::Component page = [&](const html::RenderContext& rc, html::Writer& out) -> errors::Error {
      // When cancelled before the call, the component returns here without writing, which gives
      // the empty body.
      if (auto err = rc.ctx.Err()) return err;
      out.Raw(c.when == Midway ? part : kPage);
      if (c.when == Midway) {
        cancel();
        // The next component's check.
        return rc.ctx.Err();
      }
      // The page is complete when the context ends, yet the answer must still go without tag and
      // coding and leave its one Error line.
      if (c.when == AtTheEnd) cancel();
      return out.Err();
    };
    http::Handler next = [&](http::ResponseWriter& w, const http::Request& r) {
      morgenfeld::web::layouts::Render(r.ctx, w, r, page, "https://cdn.invalid");
    };
    http::Request r;
    r.method = "GET";
    r.ctx = ctx;
    // With this field, Render is expected to send just what the component wrote, with no layout
    // around it, so the body can be compared with c.body directly.
    r.header.Add("HX-Request", "true");
    r.header.Add("Accept-Encoding", "br");
    if (c.when == Before) cancel();
    RecordingWriter w;
    delivery::deliveryMiddleware()(next)(w, r);
    mlog::SetSink({});
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.body() == c.body);
    EXPECT_FALSE(w.headers().Has("ETag"));
    EXPECT_FALSE(w.headers().Has("Content-Encoding"));
    // Asserted because the next check reads the first entry; exactly one line also means that the
    // failure is not logged twice.
    ASSERT_EQ(errorLines.size(), 1u);
    EXPECT_NE(errorLines[0].find("error while rendering component err=\"context canceled\""),
              std::string::npos)
        << errorLines[0];
  }
}

}  // namespace
