/*
 * Sends requests to a running server and compares status, body and headers of the answers, then
 * checks the entry tree underneath without any HTTP. Tree() builds the same small set of entries
 * for most tests, and Served() wraps the file server in an outer handler that sets a header first,
 * so the tests also show what an answer does to headers it did not set itself. Tables drive the
 * single-range, redirect, listing and If-Range cases, while multipart answers are checked byte for
 * byte because their boundary is known only from the response.
 */
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/range_etag.h"
#include "tests/support/regressions.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::string_literals;
using Entry = FileTree::Entry;

constexpr std::string_view kText = "hello world 0123456789";  // 22 bytes

// A file entry takes its bytes as a view, so callers pass literals or static strings that outlive
// the tree.
Entry File(std::string name, std::string_view data) {
  return Entry{std::move(name), false, data, {}};
}
Entry Dir(std::string name, std::vector<Entry> children) {
  return Entry{std::move(name), true, {}, std::move(children)};
}

// Children deliberately out of order: the tree keeps them sorted.
FileTree Tree() {
  // Static because File is given only a view of it. The s suffix keeps the zero byte, and "data"
  // is a separate literal because its d and a would otherwise be read as further hex digits of
  // \x00.
  static const std::string binary = "\x01\x02\x03\x00"s + "data";
  // The names are picked for their edge cases: "notes" and "data" have no extension to take a
  // content type from, "x:y" looks like a URL with a scheme, "<b>&?#" needs escaping, and "sub"
  // has an index page where "css" has none.
  auto root = std::make_shared<Entry>(Dir(".", {
                                                   File("notes", "plain words"),
                                                   File("a.txt", kText),
                                                   Dir("css", {File("site.css", "body{}")}),
                                                   File("data", binary),
                                                   Dir("sub", {File("index.html", "<p>index</p>")}),
                                                   File("x:y", "colon"),
                                                   File("<b>&?#", "odd"),
                                                   File("empty.txt", ""),
                                               }));
  return FileTree(root);
}

// The file server behind a layer that sets a cache header, as the site does.
Handler Served() {
  Handler files = FileServer(Tree());
  return [files](ResponseWriter& w, const Request& r) {
    // Set before the file server runs, so on an error answer it is the file server that has to
    // take it off again.
    w.header().Set("Cache-Control", "public, max-age=45");
    files(w, r);
  };
}

// One request and the answer it must get. The content type is compared in every row, so an empty
// one expects no value there, whereas an empty `extra` skips its check.
struct Case {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  int status;
  std::string body;
  std::string contentType;
  std::string extra = "";  // "Name: value" expected besides
};

TEST(FileServer, Answers) {
  testing::TestServer server(Served());
  // Entries come in byte order, so "<" sorts before the letters. Links are percent-encoded and the
  // visible text is HTML-escaped, directories end in a slash, and "x:y" is linked as "./x:y"
  // because a browser would otherwise take "x" for a scheme.
  const std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"%3Cb%3E&%3F%23\">&lt;b&gt;&amp;?#</a>\n"
      "<a href=\"a.txt\">a.txt</a>\n"
      "<a href=\"css/\">css/</a>\n"
      "<a href=\"data\">data</a>\n"
      "<a href=\"empty.txt\">empty.txt</a>\n"
      "<a href=\"notes\">notes</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "<a href=\"./x:y\">x:y</a>\n"
      "</pre>\n";
  const std::string text = "text/plain; charset=utf-8";
  // Ranges are worked out against the 22 bytes of a.txt: "-4" means the last four, 22 - 4 = 18 up
  // to 21, and "20-500" is cut to 20-21. An empty file ignores its Range and answers 200. The file
  // has no entity tag here, so `If-Match: "abc"` fails with 412 and If-Range gets the whole file,
  // yet `If-None-Match: *` still matches because the file exists. Redirects are relative and keep
  // the query.
  const std::vector<Case> cases = {
      {"GET", "/a.txt", {}, 200, std::string(kText), text, "Accept-Ranges: bytes"},
      {"POST", "/a.txt", {}, 200, std::string(kText), text, "Cache-Control: public, max-age=45"},
      {"HEAD", "/a.txt", {}, 200, "", text, "Content-Length: 22"},
      {"GET", "/css/site.css", {}, 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/notes", {}, 200, "plain words", text},
      {"GET", "/data", {}, 200, "\x01\x02\x03\x00"s + "data", "application/octet-stream"},
      {"GET", "/empty.txt", {"Range: bytes=5-9"}, 200, "", text},
      {"GET", "/empty.txt", {"Range: bytes=-5, -1"}, 200, "", text},
      {"GET", "/a.txt", {"Range: bytes=0-4"}, 206, "hello", text, "Content-Range: bytes 0-4/22"},
      {"GET", "/a.txt", {"Range: bytes=-4"}, 206, "6789", text, "Content-Range: bytes 18-21/22"},
      {"GET", "/a.txt", {"Range: bytes=12-"}, 206, "0123456789", text},
      {"GET", "/a.txt", {"Range: bytes=20-500"}, 206, "89", text, "Content-Range: bytes 20-21/22"},
      {"GET", "/a.txt", {"Range: bytes=0-4", "If-Range: \"other\""}, 200, std::string(kText), text},
      {"GET",
       "/a.txt",
       {"Range: bytes=100-200"},
       416,
       "invalid range: failed to overlap\n",
       text,
       "Content-Range: bytes */22"},
      {"GET", "/a.txt", {"Range: pages=1"}, 416, "invalid range\n", text},
      {"GET", "/a.txt", {"If-None-Match: *"}, 304, "", ""},
      {"GET", "/a.txt", {"If-Match: \"abc\""}, 412, "", ""},
      {"GET", "/a.txt", {"If-None-Match: \"abc\""}, 200, std::string(kText), text},
      {"GET", "/css", {}, 301, "", "", "Location: css/"},
      {"GET", "/css?v=1", {}, 301, "", "", "Location: css/?v=1"},
      {"GET", "/a.txt/", {}, 301, "", "", "Location: ../a.txt"},
      {"GET", "/sub/index.html", {}, 301, "", "", "Location: ./"},
      {"GET", "/sub/", {}, 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"GET", "/", {}, 200, listing, "text/html; charset=utf-8"},
      {"POST",
       "/css/",
       {},
       200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"site.css\">site.css</a>\n</pre>\n",
       "text/html; charset=utf-8"},
      {"GET", "/missing", {}, 404, "404 page not found\n", text, "X-Content-Type-Options: nosniff"},
      {"GET", "/css/../a.txt", {}, 400, "invalid URL path\n", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers[0]));
    auto r = testsupport::Request(server.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    if (!c.extra.empty()) {
      // Splits at the first colon and blank, which each non-empty `extra` must contain; the + 2
      // skips both characters.
      auto colon = c.extra.find(": ");
      EXPECT_EQ(r.Header(c.extra.substr(0, colon)), c.extra.substr(colon + 2));
    }
    // Error answers drop the cache header set for the file; everything else keeps it, a failed
    // precondition included (it is a bare status, not an error answer).
    EXPECT_EQ(r.HasHeader("Cache-Control"), c.status < 400 || c.status == 412);
  }
}

TEST(FileServer, MultipleRanges) {
  testing::TestServer server(Served());
  auto r = testsupport::Request(server.port(), "GET", "/a.txt", {"Range: bytes=0-4, 12-13"});
  EXPECT_EQ(r.status, 206);
  const std::string type = r.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 can match only at the start, so this is a prefix test. It must hold
  // before the boundary is cut out below.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-4/22\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nhello\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 12-13/22\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n01\r\n--" +
                        b + "--\r\n");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // Ranges that add up to more than the file get the whole file.
  auto whole = testsupport::Request(server.port(), "GET", "/a.txt", {"Range: bytes=0-20,1-21"});
  // The two ranges are 21 bytes each, 42 together against a file of 22.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kText);

  // So do more than 200 ranges, even when they add up to no more than the file ("0-0," many
  // times over would otherwise build a part per byte).
  static const std::string kilo(1000, 'k');
  testing::TestServer big(
      FileServer(FileTree(std::make_shared<Entry>(Dir(".", {File("k.txt", kilo)})))));
  // Builds a Range header with n copies of "0-0". Even 201 of them ask for only 201 of the 1000
  // bytes, so the refusal below comes from the number of ranges and not from their sum.
  auto ranges = [](int n) {
    std::string header = "Range: bytes=0-0";
    for (int i = 1; i < n; ++i) header += ",0-0";
    return header;
  };
  auto capped = testsupport::Request(big.port(), "GET", "/k.txt", {ranges(201)});
  EXPECT_EQ(capped.status, 200);
  EXPECT_EQ(capped.body, kilo);
  // 200 is the largest number still answered in parts.
  EXPECT_EQ(testsupport::Request(big.port(), "GET", "/k.txt", {ranges(200)}).status, 206);
}

// An outer layer may give the file an entity tag; If-Range then holds for that tag only, compared
// strongly, and a Range it does not hold for gets the whole file.
TEST(FileServer, IfRangeHoldsOnlyForTheFilesOwnStrongTag) {
  Handler files = FileServer(Tree());
  // The tag the layer gives comes with each request, so one server serves every case.
  testing::TestServer server([files](ResponseWriter& w, const Request& r) {
    if (r.header.Has("X-Own-Tag")) w.header().Set("Etag", r.header.Get("X-Own-Tag"));
    files(w, r);
  });
  struct TagCase {
    std::string etag, ifRange;
    int status;
    std::string body;
  };
  // A weak tag on either side fails, even when both are the same text, as do a file without a tag
  // and a value without quotes. Only two equal strong tags give the partial answer.
  const TagCase cases[] = {
      {"\"v1\"", "\"v1\"", 206, "hello"},
      {"\"v1\"", "\"v2\"", 200, std::string(kText)},
      {"W/\"v1\"", "W/\"v1\"", 200, std::string(kText)},
      {"\"v1\"", "W/\"v1\"", 200, std::string(kText)},
      {"", "\"v1\"", 200, std::string(kText)},
      {"\"v1\"", "v1", 200, std::string(kText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " / " + c.ifRange);
    std::vector<std::string> headers = {"Range: bytes=0-4", "If-Range: " + c.ifRange};
    // Left out for an empty tag, so that the handler sets no Etag at all.
    if (!c.etag.empty()) headers.push_back("X-Own-Tag: " + c.etag);
    auto r = testsupport::Request(server.port(), "GET", "/a.txt", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Inputs the fuzzer once failed on, checked as the fuzzer checks them: a status of the file
// server, and partial answers that carry exactly the bytes they name.
TEST(FileServer, ReplaysFuzzRegressions) {
  for (const auto& [name, input] : fuzz::RegressionInputs("range_etag")) {
    // An empty string from Problem means the input passed; otherwise its text appears in the
    // failure.
    EXPECT_EQ(fuzz::range_etag::Problem(input), "") << name;
  }
}

TEST(FileTree, OpenSubWalk) {
  FileTree tree = Tree();
  ASSERT_NE(tree.Open("css/site.css"), nullptr);
  EXPECT_EQ(tree.Open("css/site.css")->data, "body{}");
  // Both names give the root, and it is the same entry, not an equal one.
  EXPECT_EQ(tree.Open("."), tree.Open(""));
  // Paths are not tidied up: a slash at either end, a doubled slash or a dot segment finds
  // nothing, and neither does a path that goes on below a file.
  for (std::string_view bad :
       {"css/", "/css", "css//site.css", "./a.txt", "css/../a.txt", "nope", "a.txt/x"}) {
    EXPECT_EQ(tree.Open(bad), nullptr) << bad;
  }
  auto [css, err] = tree.Sub("css");
  ASSERT_FALSE(err);
  // Paths in a subtree are relative to its own root, so "css/" is gone from the name.
  EXPECT_NE(css.Open("site.css"), nullptr);
  // Only a directory can become the root of a subtree.
  EXPECT_TRUE(tree.Sub("a.txt").error());
  EXPECT_TRUE(tree.Sub("missing").error());

  std::vector<std::string> seen;
  // Returning an empty Error tells Walk to go on.
  EXPECT_FALSE(tree.Walk([&](std::string_view path, const Entry&) {
    seen.emplace_back(path);
    return errors::Error();
  }));
  // A directory comes before its children, and siblings are sorted although Tree() lists them out
  // of order.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "<b>&?#", "a.txt", "css", "css/site.css", "data",
                                            "empty.txt", "notes", "sub", "sub/index.html", "x:y"}));
  const errors::Error stop = errors::New("stop");
  int visits = 0;
  EXPECT_EQ(tree.Walk([&](std::string_view path, const Entry&) {
    ++visits;
    return path == "css" ? stop : errors::Error();
  }),
            stop);
  // The walk ends at the entry that returned the error: ".", "<b>&?#", "a.txt" and "css" make
  // four, and "css/site.css" is not reached.
  EXPECT_EQ(visits, 4);
}

}  // namespace
}  // namespace morgenfeld::platform::http
