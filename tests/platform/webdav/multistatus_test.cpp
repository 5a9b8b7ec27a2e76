/*
 * Parses multistatus documents into responses, escapes and unescapes path segments, and joins
 * roots and paths into URLs, all without a server. The inputs are literals in tables, and the
 * loops mostly put the failing input into the message so that the row can be told. The listings
 * are constant and shared by one loop of expectations; otherwise the tests stand alone. The last
 * test does call the client's request methods, but expects them to fail before a connection is
 * tried.
 */
#include <gtest/gtest.h>

#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {
namespace {

// The same listing as three servers might write it: Apache's prefixes, a default namespace, and
// unusual prefixes with an unrelated namespace reusing the property names.
const char* const kListings[] = {
    R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:g0="DAV:">
<D:href>/dav/a%20b/</D:href>
<D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Sun, 20 Dec 2026 23:01:01 GMT</lp1:getlastmodified></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat>
<D:propstat><D:prop><g0:displayname/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:">
<D:href>/dav/a%20b/%c3%bc.png</D:href>
<D:propstat><D:prop><lp1:resourcetype/><lp1:getcontentlength>1234</lp1:getcontentlength>
<lp1:getcontenttype>image/png</lp1:getcontenttype><lp1:getetag>"e1"</lp1:getetag>
<lp1:displayname>ü.png</lp1:displayname></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
</D:multistatus>)",
    R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:">
 <response>
  <href>
    /dav/a%20b/
  </href>
  <propstat><prop><resourcetype><collection/></resourcetype>
   <getlastmodified>Sun, 20 Dec 2026 23:01:01 GMT</getlastmodified></prop>
   <status>HTTP/1.1 200 OK</status></propstat>
 </response>
 <response>
  <href>/dav/a%20b/%c3%bc.png</href>
  <propstat><prop><displayname>nope</displayname></prop><status>HTTP/1.1 403 Forbidden</status></propstat>
  <propstat><prop><resourcetype/><getcontentlength>1234</getcontentlength>
   <getcontenttype>image/png</getcontenttype><getetag>"e1"</getetag>
   <displayname>ü.png</displayname></prop>
   <status>HTTP/1.1 200 OK</status></propstat>
 </response>
</multistatus>)",
    R"(<x:multistatus xmlns:x="DAV:" xmlns:o="urn:other">
<x:response><x:href>/dav/a%20b/</x:href>
<x:propstat><x:prop><x:resourcetype><o:collection/><x:collection/></x:resourcetype>
<o:getcontentlength>99</o:getcontentlength>
<x:getlastmodified>Sun, 20 Dec 2026 23:01:01 GMT</x:getlastmodified></x:prop>
<x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>
<x:response><x:href>/dav/a%20b/%c3%bc.png</x:href>
<x:propstat><x:prop><o:resourcetype><x:collection/></o:resourcetype>
<x:resourcetype/><x:getcontentlength>1234</x:getcontentlength>
<x:getcontenttype>image/png</x:getcontenttype><x:getetag>"e1"</x:getetag>
<o:displayname>other</o:displayname><x:displayname>ü.png</x:displayname></x:prop>
<x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>
</x:multistatus>)",
};

// One set of expectations serves all the listings, so they must parse to equal results. Elements
// count by namespace, not prefix: in the third listing `o:` is bound to "urn:other", so its
// getcontentlength of 99 must not reach the folder, and its resourcetype must not turn the image
// into a collection.
TEST(ParseMultistatus, MatchesDAVElementsWhateverThePrefix) {
  for (const char* xml : kListings) {
    auto [responses, err] = ParseMultistatus(xml);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(responses.size(), 2u) << xml;
    // The second listing writes this href on a line of its own, so the white space around it has
    // to be trimmed.
    EXPECT_EQ(responses[0].href, "/dav/a%20b/");
    ASSERT_TRUE(responses[0].props);
    EXPECT_TRUE(responses[0].props->isCollection);
    EXPECT_EQ(responses[0].props->lastModified, "Sun, 20 Dec 2026 23:01:01 GMT");
    // A property that was not sent reads as an empty string, so a folder without a length differs
    // from a file of length "0".
    EXPECT_EQ(responses[0].props->contentLength, "");

    // The href stays as the server wrote it, with its escapes and their lower-case digits;
    // decoding is left to the caller.
    EXPECT_EQ(responses[1].href, "/dav/a%20b/%c3%bc.png");
    ASSERT_TRUE(responses[1].props);
    EXPECT_FALSE(responses[1].props->isCollection);
    EXPECT_EQ(responses[1].props->contentLength, "1234");
    EXPECT_EQ(responses[1].props->contentType, "image/png");
    EXPECT_EQ(responses[1].props->etag, "\"e1\"");
    // In the second listing a property set with status 403 comes first and says "nope". The value
    // must come from the set with status 200, wherever it stands.
    EXPECT_EQ(responses[1].props->displayName, "ü.png");
  }
}

// Such a response stays in the list with its href but without props, and is no error of the
// document. The rows are a status on the response itself, a property set refused with 403, and a
// status line that cannot be read.
TEST(ParseMultistatus, ResponsesWithoutASuccessfulPropertySetHaveNoProps) {
  auto [responses, err] = ParseMultistatus(R"(<multistatus xmlns="DAV:">
<response><href>/gone</href><status>HTTP/1.1 404 Not Found</status></response>
<response><href>/hidden</href><propstat><prop><getetag>x</getetag></prop>
<status>HTTP/1.1 403 Forbidden</status></propstat></response>
<response><href>/odd</href><propstat><prop/><status>garbage</status></propstat></response>
</multistatus>)");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& r : responses) EXPECT_FALSE(r.props) << r.href;
}

// The rows are empty input, plain text, unclosed elements, a root outside the DAV: namespace,
// another root element, two roots, and two documents with a DOCTYPE. The entity `lol2` would
// expand to eight times "lol", and the last row names a local file as its external DTD; both must
// be refused for the declaration.
TEST(ParseMultistatus, RefusesBrokenForeignAndDTDDocuments) {
  const char* cases[] = {
      "",
      "not xml",
      R"(<multistatus xmlns="DAV:"><response>)",
      R"(<multistatus><response><href>/a</href></response></multistatus>)",
      R"(<D:propfind xmlns:D="DAV:"/>)",
      R"(<multistatus xmlns="DAV:"/><multistatus xmlns="DAV:"/>)",
      R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>
<multistatus xmlns="DAV:"><response><href>&lol2;</href></response></multistatus>)",
      R"(<?xml version="1.0"?>
<!DOCTYPE m SYSTEM "file:///etc/passwd"><multistatus xmlns="DAV:"/>)",
  };
  for (const char* xml : cases) {
    auto [responses, err] = ParseMultistatus(xml);
    EXPECT_TRUE(err) << xml;
    // No partial result comes with an error, even where a response had been opened before the
    // input broke off.
    EXPECT_TRUE(responses.empty()) << xml;
  }
}

TEST(PathEscape, EscapesLikeAURLPathSegment) {
  struct Case {
    std::string in, want;
  };
  // Escaping works on bytes: "Ü" is C3 9C in UTF-8 and gives "%C3%9C". The slash is escaped too,
  // since the input is one segment and not a path. The NUL row gives its length of 3, because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"plain-name_1.~", "plain-name_1.~"},
      {"a b", "a%20b"},
      {"Über uns", "%C3%9Cber%20uns"},
      {"$&+:=@", "$&+:=@"},
      {"/;,?#%", "%2F%3B%2C%3F%23%25"},
      {"!*'()[]\"<>\\^`{|}", "%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
    // Each escaped form must also lead back to the exact input, including the NUL and the byte FF.
    auto [back, err] = PathUnescape(c.want);
    EXPECT_FALSE(err);
    EXPECT_EQ(back, c.in);
  }
  // Lower-case hex digits are accepted although PathEscape writes upper case, and "+" stays a plus
  // sign, unlike in form data.
  EXPECT_EQ(PathUnescape("%c3%bc+x").value(), "ü+x");
  // Two hex digits must follow the percent sign: here both are missing, one is missing, both are
  // wrong, or the first is wrong.
  for (const char* bad : {"%", "%4", "%zz", "a%g0"}) EXPECT_TRUE(PathUnescape(bad).error()) << bad;
}

TEST(ClientURL, JoinsRootAndEscapedSegments) {
  struct Case {
    std::string root, path, want;
  };
  // Root and path meet in one slash, whichever side brings it, and an empty path means the root
  // folder. Just one leading slash is absorbed, so "//x" keeps its second. Slashes divide the path
  // into segments that are escaped one by one, which turns "?" into %3F instead of starting a
  // query.
  const Case cases[] = {
      {"https://h/dav", "/a b/c.md", "https://h/dav/a%20b/c.md"},
      {"https://h/dav/", "a b/", "https://h/dav/a%20b/"},
      {"https://h/dav", "", "https://h/dav/"},
      {"https://h/dav", "/", "https://h/dav/"},
      {"https://h/dav", "//x", "https://h/dav//x"},
      {"https://h/dav", "/q?x#y/100%", "https://h/dav/q%3Fx%23y/100%25"},
      {"https://h/dav", "/..x/.y", "https://h/dav/..x/.y"},
  };
  for (const auto& c : cases) {
    Client client(Client::Config{c.root, "u", "p", ""});
    EXPECT_EQ(client.URL(c.path), c.want) << c.root << " + " << c.path;
  }
}

TEST(Client, RefusesDotSegmentsBeforeSendingAnything) {
  // Port 1 on loopback: a request that went out would fail with a connection error instead.
  Client client(Client::Config{"http://127.0.0.1:1/dav", "u", "p", ""});
  // A segment that is exactly "." or ".." is refused at the start, in the middle or at the end,
  // with or without a leading slash. Names that merely begin with dots, such as "..x" in the table
  // above, are allowed.
  for (const char* path : {"/..", "/../other/x.jpg", "a/./b", "/a/../../b", "./", "/x/.."}) {
    auto [reply, err] = client.Get(path);
    ASSERT_TRUE(err) << path;
    EXPECT_NE(err.Message().find("dot segment"), std::string::npos) << err.Message();
    auto [ms, perr] = client.Propfind(path, 1);
    ASSERT_TRUE(perr) << path;
    EXPECT_NE(perr.Message().find("dot segment"), std::string::npos) << perr.Message();
  }
}

}  // namespace
}  // namespace morgenfeld::platform::webdav
