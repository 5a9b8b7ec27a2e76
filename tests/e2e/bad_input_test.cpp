// Bad input over the wire, seen from outside: raw bytes sent to the real binary with the whole
// site behind it (real Redis, real Apache WebDAV holding the sample content), and the answer each
// one must get. Every row also checks what becomes of the connection, and that the server goes on
// answering a plain request afterwards.
//
// Each row holds the answer a sound server gives. Where RFC 9110/9112 allow more than one, it
// holds the one this server gives, and its comment names the other.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/components/images/images.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

constexpr const char* kRobots = "User-agent: *\nAllow: /\n";
constexpr const char* kPageText = "This is my page Title";
constexpr const char* kNosniff = "X-Content-Type-Options: nosniff";
constexpr size_t kHtmxSize = 51250;
// What an image identifier may inflate to (PathFromUID).
constexpr size_t kInflateLimit = 64 * 1024;

// What becomes of the connection after the answer.
enum class After {
  Kept,    // open: a second request on it is answered
  Closed,  // the answer says "Connection: close" and the server closes
  Ended,   // the server closes after an HTTP/1.0 answer, which needs no header for it
};

// What a row checks beyond the status and the connection.
struct Checks {
  std::vector<std::string> headers = {};      // "Name: value" lines the answer must carry
  std::vector<std::string> absent = {};       // header names the answer must not carry
  std::string body = {};                      // a part of the body
  std::optional<std::string> wholeBody = {};  // the whole body
  std::string nowhere = {};                   // text no header value and no body may hold
  std::string logged = {};                    // what the binary must log for the request
};

struct Row {
  std::string name;
  std::string bytes;  // sent as they are, in one write
  int status;
  After after;
  Checks checks = {};
};

// A request of `method` for `target` with a Host field, `fields` (whole lines, each ending in
// CRLF) and `body` after the empty line.
std::string Req(const std::string& method, const std::string& target,
                const std::string& fields = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
}
std::string Get(const std::string& target, const std::string& fields = "") {
  return Req("GET", target, fields);
}
std::string Post(const std::string& target, const std::string& fields,
                 const std::string& body = "") {
  return Req("POST", target, fields, body);
}
std::string Length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// The request every row that keeps its connection is followed by.
const std::string kFollowUp = Get("/robots.txt");

// The image address of a store path, as the home page would write it.
std::string ImageAt(const std::string& path) {
  auto [uid, err] = images::UIDFromPath(path);
  EXPECT_FALSE(err) << err.Message();
  return "/de/images/" + uid;
}

// "bytes=0-0,2-2,..." with `n` single-byte ranges.
std::string SingleByteRanges(size_t n) {
  std::string header = "bytes=";
  for (size_t i = 0; i < n; ++i) {
    header += (i > 0 ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return header;
}

// Header fields named X-F0, X-F1, ... of at least `bytes` bytes together.
std::string ManyFields(size_t bytes) {
  std::string fields;
  for (int i = 0; fields.size() < bytes; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  return fields;
}

// The shapes most rows take.
Row Served(std::string name, std::string bytes, std::string body = kRobots) {
  return {std::move(name), std::move(bytes), 200, After::Kept, {.body = std::move(body)}};
}
Row Refused(std::string name, std::string bytes, int status = 400) {
  return {std::move(name), std::move(bytes), status, After::Closed};
}
Row Moved(std::string name, std::string bytes, int status, const std::string& location) {
  return {std::move(name),
          std::move(bytes),
          status,
          After::Kept,
          {.headers = {"Location: " + location}}};
}
// Answered by the server with `status`; the connection goes on.
Row Answered(std::string name, std::string bytes, int status, Checks checks = {}) {
  return {std::move(name), std::move(bytes), status, After::Kept, std::move(checks)};
}

std::vector<Row> FramingRows() {
  // What follows a body of unknown length would be read as a request of its own.
  const std::string smuggled = "\r\n\r\nGET /de/ HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string te = "POST /robots.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ";
  return {
      // RFC 9112 6.3: a Transfer-Encoding that does not end in chunked leaves the body's length
      // unknown; 400 and close.
      {"te gzip", te + "gzip" + smuggled, 400, After::Closed, {.body = "400 Bad Request"}},
      Refused("te identity", te + "identity" + smuggled),
      Refused("te xchunked", te + "xchunked" + smuggled),
      Refused("te chunked, identity", te + "chunked, identity" + smuggled),
      Refused("te chunked, then a gzip field",
              te + "chunked\r\nTransfer-Encoding: gzip" + smuggled),
      // RFC 9112 6.3: a length beside a coding may be refused or overridden by it; either way
      // the connection closes after the answer.
      Refused("te chunked and a length",
              te + "chunked\r\n" + Length(40) + "\r\n0\r\n\r\n" + Get("/de/")),
      // RFC 9112 3.2: exactly one Host in HTTP/1.1, at most one in HTTP/1.0; an empty one is
      // allowed.
      Refused("no host", "GET /robots.txt HTTP/1.1\r\n\r\n"),
      Refused("two hosts", Get("/robots.txt", "Host: u\r\n")),
      Refused("two hosts in 1.0", "GET /robots.txt HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"),
      Served("empty host", "GET /robots.txt HTTP/1.1\r\nHost:\r\n\r\n"),
      {"no host in 1.0", "GET /robots.txt HTTP/1.0\r\n\r\n", 200, After::Ended, {.body = kRobots}},
      Answered("1.0 keep-alive", "GET /robots.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
               {.headers = {"Connection: keep-alive"}, .body = kRobots}),
      // RFC 9110 8.6 lets a server read equal lengths, repeated or listed, as one, or refuse
      // them: this one reads them as one.
      Served("two equal lengths", Post("/robots.txt", Length(3) + Length(3), "abc")),
      Served("equal lengths in one field", Post("/robots.txt", "Content-Length: 3, 3\r\n", "abc")),
      Refused("two different lengths", Post("/robots.txt", Length(3) + Length(4), "abcd")),
      Refused("different lengths in one field",
              Post("/robots.txt", "Content-Length: 3, 4\r\n", "abcd")),
      Refused("negative length", Post("/robots.txt", "Content-Length: -1\r\n")),
      Refused("signed length", Post("/robots.txt", "Content-Length: +3\r\n", "abc")),
      Refused("text length", Post("/robots.txt", "Content-Length: abc\r\n")),
      Refused("hex length", Post("/robots.txt", "Content-Length: 0x3\r\n", "abc")),
      Refused("length past 64 bits",
              Post("/robots.txt", "Content-Length: 99999999999999999999999\r\n")),
  };
}

std::vector<Row> RequestLineRows() {
  return {
      // RFC 9112 3: method SP target SP version, and nothing else, is a request line.
      Refused("no version", "GET /robots.txt\r\nHost: t\r\n\r\n"),
      Refused("no target", "GET HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("two spaces", "GET  /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("trailing space", "GET /robots.txt HTTP/1.1 \r\nHost: t\r\n\r\n"),
      Refused("tab for a space", "GET\t/robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("leading space", " GET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("garbage", "GARBAGE\r\n\r\n"),
      Refused("version in lower case", "GET /robots.txt http/1.1\r\nHost: t\r\n\r\n"),
      Refused("version 1.10", "GET /robots.txt HTTP/1.10\r\nHost: t\r\n\r\n"),
      // Methods are case-sensitive tokens (RFC 9110 9.1): "get" is a method of its own, and the
      // static routes answer every method.
      Served("lower-case method", Req("get", "/robots.txt")),
      Refused("method with a bracket", Req("G(T", "/robots.txt")),
      Refused("method with a control byte", Req(std::string("GE\x01T", 4), "/robots.txt")),
      Refused("method with a high byte", Req("G\xc3\x89T", "/robots.txt")),
      // RFC 9112 2.2 lets a server take a bare LF for a line end; this one refuses it, and a bare
      // CR is never one.
      Refused("bare LF line ends", "GET /robots.txt HTTP/1.1\nHost: t\n\n"),
      Refused("bare CR line ends", "GET /robots.txt HTTP/1.1\rHost: t\r\r"),
      // RFC 9112 2.2: a server SHOULD skip empty lines before a request line, as nginx and Apache
      // do (Go's server only after a POST; see BodyRows).
      Served("empty line first", "\r\n" + kFollowUp),
      Served("two empty lines first", "\r\n\r\n" + kFollowUp),
      // The HTTP/2 preface on a plain HTTP/1 port: 505 and close, so that the frames after it are
      // never read as a request.
      Refused("http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
      Refused("http/3.0", "GET /robots.txt HTTP/3.0\r\nHost: t\r\n\r\n", 505),
      Refused("http/0.9", "GET /robots.txt HTTP/0.9\r\nHost: t\r\n\r\n", 505),
      // RFC 9110 2.5: a higher minor version is read as the highest one the server knows; Go's
      // server serves HTTP/1.2 as HTTP/1.1.
      Served("http/1.2", "GET /robots.txt HTTP/1.2\r\nHost: t\r\n\r\n"),
      // RFC 9112 3.2.2: a server accepts the absolute form; its authority stands in for Host.
      Served("absolute form, page", Get("http://t/de/kueste"), kPageText),
      Served("absolute form, file", Get("https://elsewhere.example/robots.txt")),
      Moved("absolute form without a path", Get("http://t"), 301, "/"),
      Refused("absolute form without a scheme", Get("://t/robots.txt")),
      Refused("authority form", Req("CONNECT", "t:443")),
      // RFC 9110 9.3.7: OPTIONS * asks about the server as a whole; Go's server answers it with
      // 200 and an empty body.
      Answered("options *", Req("OPTIONS", "*"), 200, {.headers = {"Content-Length: 0"}}),
      Refused("get *", Req("GET", "*")),
  };
}

std::vector<Row> HeaderRows() {
  const std::string big(64 * 1024, 'a');
  return {
      // RFC 9112 5.2: obs-fold is refused or read as a space; this server refuses it in every
      // field and version, so that no proxy in front of it can read the request otherwise.
      Refused("obs-fold with a space", Get("/robots.txt", "X-A: a\r\n b\r\n")),
      Refused("obs-fold with a tab", Get("/robots.txt", "X-A: a\r\n\tb\r\n")),
      Refused("obs-fold in host", "GET /robots.txt HTTP/1.1\r\nHost: x\r\n y\r\n\r\n"),
      Refused("obs-fold after an empty value", Get("/robots.txt", "X-A:\r\n b\r\n")),
      Refused("obs-fold in 1.0", "GET /robots.txt HTTP/1.0\r\nX-A: a\r\n b\r\n\r\n"),
      Refused("obs-fold of a long line",
              Get("/robots.txt", "X-A: " + std::string(5000, 'a') + "\r\n b\r\n")),
      // RFC 9112 2.2: a line with leading blanks right after the request line is refused or
      // dropped; it is never the Host field.
      Refused("folded host", "GET /robots.txt HTTP/1.1\r\n Host: t\r\n\r\n"),
      Refused("space before the colon", Get("/robots.txt", "X-A : a\r\n")),
      Refused("field without a colon", Get("/robots.txt", "X-A\r\n")),
      Refused("empty field name", Get("/robots.txt", ": a\r\n")),
      // RFC 9110 5.5: NUL, CR and LF in a field value are refused (or made spaces).
      Refused("NUL in a value", Get("/robots.txt", std::string("X-A: a\0b\r\n", 10))),
      Refused("bare CR in a value", Get("/robots.txt", "X-A: a\rb\r\n")),
      Refused("bare LF in a value", Get("/robots.txt", "X-A: a\nX-B: b\r\n")),
      Refused("NUL in the path", std::string("GET /de/\0 HTTP/1.1\r\nHost: t\r\n\r\n", 30)),
      Refused("CR in the path", "GET /de/\r HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("LF in the path", "GET /de/\n HTTP/1.1\r\nHost: t\r\n\r\n"),
      Refused("space in the path", "GET /de/a b HTTP/1.1\r\nHost: t\r\n\r\n"),
      // The header, request line included, is limited to 64 KiB: a browser's is under 1 KiB, and
      // a full-size cookie adds 4 KiB.
      Served("60 KiB of fields", Get("/robots.txt", ManyFields(60 * 1024))),
      Refused("one field over 64 KiB", Get("/robots.txt", "X-Big: " + big + "\r\n"), 431),
      Refused("many fields over 64 KiB", Get("/robots.txt", ManyFields(big.size())), 431),
      Refused("target over 64 KiB", Get("/" + big), 431),
      Refused("one field over 1 MiB",
              Get("/robots.txt", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"), 431),
  };
}

std::vector<Row> PathRows() {
  const std::string longName(48 * 1024, 'a');
  const Checks noClimb = {.nowhere = ".."};
  const Checks noPasswd = {.headers = {"Location: /etc/passwd"}, .nowhere = "root:"};
  return {
      // Encoded dots never climb: they are redirected to a clean path or stay part of a name.
      Answered("encoded dots at the root", Get("/%2e%2e/"), 302, noClimb),
      Answered("encoded dots before a file", Get("/css/%2e%2e/robots.txt"), 302, noClimb),
      Answered("encoded dots under de", Get("/de/%2e%2e/%2e%2e/etc/passwd"), 301, noPasswd),
      Answered("plain dots under de", Get("/de/../../etc/passwd"), 301, noPasswd),
      // The language layer splits the decoded path, so an encoded slash after the prefix ends
      // it as a plain one would.
      Served("encoded slash after de", Get("/de%2Fkueste"), kPageText),
      Answered("encoded slash in a page name", Get("/de/a%2Fb"), 404,
               {.absent = {"Cache-Control"}}),
      // A redirect names the path it was asked for: bytes that would end the path, or that no
      // header may hold, go out escaped.
      Moved("encoded NUL at the root", Get("/%00"), 302, "/de/%00"),
      Moved("encoded question mark", Get("/a%3Fb"), 302, "/de/a%3Fb"),
      Moved("encoded hash", Get("/a%23b"), 302, "/de/a%23b"),
      Moved("encoded space", Get("/a%20b"), 302, "/de/a%20b"),
      Answered("encoded line break", Get("/a%0D%0ASet-Cookie:%20x=y"), 302,
               {.headers = {"Location: /de/a%0D%0ASet-Cookie:%20x=y"}, .absent = {"Set-Cookie"}}),
      // An encoded NUL is a byte of a name no store holds.
      Answered("encoded NUL as a page", Get("/de/%00"), 500),
      Answered("encoded NUL after a file", Get("/de/css/output.css%00"), 404),
      Answered("encoded NUL as an image", Get("/de/images/%00"), 500, {.headers = {kNosniff}}),
      // Overlong UTF-8 forms of "." are bytes of a name, never a dot segment.
      Moved("overlong dots at the root", Get("/%C0%AE%C0%AE/robots.txt"), 302,
            "/de/%C0%AE%C0%AE/robots.txt"),
      Answered("overlong dots under de", Get("/de/%c0%ae%c0%ae/%e0%80%ae%e0%80%ae/css/output.css"),
               404),
      Answered("overlong dots as a page", Get("/de/%c0%ae%c0%ae"), 500),
      Answered("overlong dot after a page", Get("/de/kueste%e0%80%ae"), 500),
      Answered("overlong dots as an image", Get("/de/images/%c0%ae%c0%ae"), 500,
               {.headers = {kNosniff}}),
      Moved("overlong dots before the style sheet", Get("/css/%C0%AE%C0%AE/output.css"), 302,
            "/de/css/%C0%AE%C0%AE/output.css"),
      Answered("overlong dot after the style sheet", Get("/css/output.css%c0%ae"), 302),
      Answered("overlong dots before the style sheet under de",
               Get("/de/css/%c0%ae%c0%ae/css/output.css"), 404),
      Refused("bad escape", Get("/de/%zz")),
      Refused("cut escape", Get("/de/%2")),
      // A long path is well within the header limit and routed as any other.
      Moved("48 KiB path", Get("/" + longName), 302, "/de/" + longName),
      Answered("48 KiB page", Get("/de/" + longName), 500),
      Answered("48 KiB file path", Get("/de/a/" + longName), 404),
  };
}

std::vector<Row> RangeRows() {
  const std::string htmx =
      ts::ReadFile(std::string(MORGENFELD_SOURCE_DIR) + "/web/static/js/htmx.min.js");
  auto ranged = [](const std::string& header) {
    return Get("/js/htmx.min.js", "Range: " + header + "\r\n");
  };
  const Checks wholeFile = {.headers = {"Content-Length: " + std::to_string(kHtmxSize)},
                            .absent = {"Content-Range"},
                            .wholeBody = htmx};
  return {
      // More ranges than any reader needs, or ranges that add up to more than the file, get the
      // file once instead of many copies of it.
      Answered("201 ranges", ranged(SingleByteRanges(201)), 200, wholeFile),
      Answered("ranges over the size", ranged("bytes=0-,0-"), 200, wholeFile),
      Answered("overlapping ranges over the size", ranged("bytes=0-40000,10000-"), 200, wholeFile),
      Answered("200 ranges", ranged(SingleByteRanges(200)), 206,
               {.body = "Content-Range: bytes 398-398/51250"}),
      Answered("one range", ranged("bytes=10-19"), 206,
               {.headers = {"Content-Range: bytes 10-19/51250", "Content-Length: 10"},
                .wholeBody = htmx.substr(10, 10)}),
      Answered("range past the end", ranged("bytes=60000-"), 416,
               {.headers = {"Content-Range: bytes */51250"}}),
      Answered("malformed range", ranged("bytes=a-b"), 416),
  };
}

std::vector<Row> ImageRows() {
  const std::string notAPath = "error wile serving image err=\"could not get path: ";
  const std::string notInStore = "err=\"image file info could not be fetched\"";
  // The image endpoint's error answer: 500, empty, and never sniffed.
  auto failing = [](std::string name, const std::string& target, std::string logged) {
    return Answered(std::move(name), Get(target), 500,
                    {.headers = {kNosniff},
                     .absent = {"Content-Type"},
                     .wholeBody = "",
                     .logged = std::move(logged)});
  };
  return {
      // Only the clean form of a store path passes; the store is not asked for any other.
      failing("relative path", ImageAt("kueste/cover.png"), notAPath),
      failing("double slash first", ImageAt("//kueste/cover.png"), notAPath),
      failing("double slash inside", ImageAt("/kueste//cover.png"), notAPath),
      failing("dot segment", ImageAt("/kueste/./cover.png"), notAPath),
      failing("dot-dot segment", ImageAt("/kueste/../kueste/cover.png"), notAPath),
      failing("climbing", ImageAt("/../../etc/passwd"), notAPath),
      failing("trailing slash", ImageAt("/kueste/"), notAPath),
      failing("root", ImageAt("/"), notAPath),
      failing("empty path", ImageAt(""), notAPath),
      failing("not base64", "/de/images/a+b=", notAPath),
      failing("not deflate", "/de/images/AAAA", notAPath),
      // Clean, but no image of the store.
      failing("missing file", ImageAt("/x"), notInStore),
      failing("markdown file", ImageAt("/kueste/index.md"), "err=\"not an image\""),
      // The decoder stops at its limit: an identifier that would inflate to 16 MiB costs no more
      // than one that inflates to just past the limit.
      failing("path at the inflate limit", ImageAt("/" + std::string(kInflateLimit - 1, 'a')),
              notInStore),
      failing("path past the inflate limit", ImageAt("/" + std::string(kInflateLimit, 'a')),
              notAPath + "flate: output exceeds"),
      failing("inflates to 16 MiB", ImageAt("/" + std::string(16 << 20, 'a')),
              notAPath + "flate: output exceeds"),
      Answered("the cover itself", Get(ImageAt("/kueste/cover.png")), 200,
               {.headers = {"Content-Type: image/png", kNosniff}}),
  };
}

std::vector<Row> BodyRows() {
  const std::string form = "name=value";
  // A whole request as the body: read as a body, never answered as a request of its own.
  const std::string request = Get("/de/kueste");
  const std::string overDiscard(300 * 1024, 'b');
  auto closing = [](std::string name, std::string bytes, std::string body = kRobots) {
    return Row{std::move(name), std::move(bytes), 200, After::Closed, {.body = std::move(body)}};
  };
  return {
      Served("expect on a get without a body", Get("/robots.txt", "Expect: 100-continue\r\n")),
      // A short body that no handler reads is dropped after the answer; the connection goes on.
      Served("post to a file", Post("/robots.txt", Length(form.size()), form)),
      Served("post to de", Post("/de/", Length(form.size()), form), "robots.txt"),
      Answered("post to a page", Post("/de/kueste", Length(form.size()), form), 404),
      Answered("a request as the body", Post("/robots.txt", Length(request.size()), request), 200,
               {.body = kRobots, .nowhere = kPageText}),
      Served("get with a body", Req("GET", "/robots.txt", Length(form.size()), form)),
      Served("empty body", Post("/robots.txt", Length(0))),
      // RFC 9112 2.2, and Go's server: an extra line end after a body, from old clients, is
      // skipped before the next request.
      Served("line end after a body", Post("/robots.txt", Length(form.size()), form + "\r\n")),
      // A long, chunked or awaited body that no handler reads ends the connection after the
      // answer, which comes at once, without waiting for the body.
      closing("body past the discard limit",
              Post("/robots.txt", Length(overDiscard.size()), overDiscard)),
      closing("30 MiB declared, none sent", Post("/robots.txt", Length(30 << 20))),
      closing("30 MiB declared to de, none sent", Post("/de/", Length(30 << 20)), "robots.txt"),
      closing("chunked body",
              Post("/robots.txt", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n")),
      closing("expect, body not sent",
              Post("/robots.txt", "Expect: 100-continue\r\n" + Length(form.size()))),
      // Past the body limit of 32 MiB: refused from the header alone (RFC 9110 15.5.14).
      Refused("40 MiB declared", Post("/robots.txt", Length(40 << 20)), 413),
  };
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (auto part :
       {FramingRows, RequestLineRows, HeaderRows, PathRows, RangeRows, ImageRows, BodyRows}) {
    for (Row& row : part()) rows.push_back(std::move(row));
  }
  return rows;
}

// Checks the answer `r` against `want`.
void ExpectAnswer(const Checks& want, const ts::HttpResponse& r) {
  for (const std::string& line : want.headers) {
    const size_t colon = line.find(':');
    EXPECT_EQ(r.Header(line.substr(0, colon)), line.substr(colon + 2)) << line;
  }
  for (const std::string& name : want.absent) {
    EXPECT_FALSE(r.HasHeader(name)) << name << ": " << r.Header(name);
  }
  if (!want.body.empty()) {
    EXPECT_NE(r.body.find(want.body), std::string::npos) << r.body.substr(0, 300);
  }
  if (want.wholeBody) {
    EXPECT_TRUE(r.body == *want.wholeBody) << "a body of " << r.body.size() << " bytes";
  }
  if (!want.nowhere.empty()) {
    EXPECT_EQ(r.body.find(want.nowhere), std::string::npos) << r.body.substr(0, 300);
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find(want.nowhere), std::string::npos) << name << ": " << value;
    }
  }
}

// One site for every case: each row leaves it as it found it.
class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site = std::make_unique<SiteStack>(); }
  static void TearDownTestSuite() { site.reset(); }

  static inline std::unique_ptr<SiteStack> site;
};

TEST_F(BadInput, EachRowGetsItsAnswer) {
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.name);
    const size_t logBefore = site->Log().size();
    ts::HttpConnection c(site->port());
    // A server that answers before it has read everything may stop taking bytes; the answer is
    // what counts, so a short send is no failure.
    c.Send(row.bytes);
    ts::HttpResponse r = c.Read();
    EXPECT_EQ(r.status, row.status);
    ExpectAnswer(row.checks, r);

    switch (row.after) {
      case After::Kept: {
        EXPECT_NE(r.Header("Connection"), "close");
        EXPECT_TRUE(c.Send(kFollowUp));
        ts::HttpResponse next = c.Read();
        EXPECT_EQ(next.status, 200) << "the request after it";
        EXPECT_EQ(next.body.rfind(kRobots, 0), 0u) << next.body.substr(0, 300);
        break;
      }
      case After::Closed:
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(c.ClosedWithin(5s));
        break;
      case After::Ended:
        EXPECT_TRUE(c.ClosedWithin(5s));
        break;
    }
    if (!row.checks.logged.empty()) {
      EXPECT_TRUE(ts::Eventually(
          [&] { return site->Log().find(row.checks.logged, logBefore) != std::string::npos; }, 5s))
          << site->Log().substr(logBefore, 2000);
    }
    ASSERT_EQ(site->Get("/robots.txt").status, 200) << "the server stopped answering";
  }
}

TEST_F(BadInput, ExpectContinueGetsNoInterimAnswerWhenNoBodyIsRead) {
  // A request without a body has nothing to continue with; one whose handler never reads its
  // body gets the final answer in place of "100 Continue".
  const std::vector<std::string> requests = {
      Get("/robots.txt", "Expect: 100-continue\r\n"),
      Post("/robots.txt", "Expect: 100-continue\r\n" + Length(10)),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ts::HttpConnection c(site->port());
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(c.ReadBytes(15), "HTTP/1.1 200 OK");
  }
}

TEST_F(BadInput, HundredPipelinedRequestsAreAnsweredInOrder) {
  // Every other request asks for one byte of the script, whose Content-Range names its place;
  // the ones between are of every other kind, a POST whose body must be skipped among them.
  struct Step {
    std::string bytes;
    int status;
    std::string contentRange;  // for the byte requests
    bool head = false;
  };
  const std::string badImage = ImageAt("/kueste/../x");
  std::vector<Step> steps;
  for (int i = 0; i < 100; ++i) {
    const std::string last = i == 99 ? "Connection: close\r\n" : "";
    if (i % 2 == 0) {
      const std::string byte = std::to_string(i) + "-" + std::to_string(i);
      steps.push_back({Get("/js/htmx.min.js", "Range: bytes=" + byte + "\r\n" + last), 206,
                       "bytes " + byte + "/" + std::to_string(kHtmxSize)});
      continue;
    }
    switch (i / 2 % 6) {
      case 0:
        steps.push_back({Get("/de/", last), 200, ""});
        break;
      case 1:
        steps.push_back({Req("HEAD", "/robots.txt", last), 200, "", true});
        break;
      case 2:
        steps.push_back({Post("/robots.txt", Length(10) + last, "GET / HTTP"), 200, ""});
        break;
      case 3:
        steps.push_back({Get(badImage, last), 500, ""});
        break;
      case 4:
        steps.push_back({Get("/de/kueste", last), 200, ""});
        break;
      default:
        steps.push_back({Get("/foo", last), 302, ""});
        break;
    }
  }
  std::string all;
  for (const Step& s : steps) all += s.bytes;

  ts::HttpConnection c(site->port());
  ASSERT_TRUE(c.Send(all));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    ts::HttpResponse r = c.Read(steps[i].head);
    ASSERT_EQ(r.status, steps[i].status);
    EXPECT_EQ(r.Header("Content-Range"), steps[i].contentRange);
  }
  EXPECT_TRUE(c.ClosedWithin(5s));
}

}  // namespace
}  // namespace morgenfeld::e2e
