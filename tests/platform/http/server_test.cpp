/*
 * Drives the server over real loopback connections and compares what comes back with tables of
 * expected status, fields, body and connection state. A test starts a TestServer with a handler,
 * often the shared Echo, then sends raw requests through HttpConnection or SendOnNewSocket, or
 * whole ones through testsupport::Request. Several tests send a further request on the same
 * connection, since bytes left over from the previous exchange would spoil its answer. Results
 * that handlers hand back to the test travel through atomics or a mutex. Tests of time-outs
 * shorten one or two deadlines and wait far longer than those for the effect, so that a slow
 * machine does not fail them.
 */
#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "tests/platform/http/server_helpers.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::Numbers;
using testing::Sees;
using testing::SendOnNewSocket;
using testing::TestServer;
using testing::WaitInTask;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

// Answers by the path: /size/N writes N bytes of text, /numbers/N N bytes of Numbers.
void Echo(ResponseWriter& w, const Request& r) {
  // The path comes without the query, so "/query?a=1" still matches "/query" below.
  const std::string& path = r.url->path;
  // With position 0, rfind tries only the start of the string, which makes it a prefix test. The
  // rest must be a number, as stoul throws otherwise: "/size/10" leaves "10" and yields ten bytes.
  if (path.rfind("/size/", 0) == 0) {
    (void)w.Write(std::string(std::stoul(path.substr(6)), 'x'));
  } else if (path.rfind("/numbers/", 0) == 0) {
    (void)w.Write(Numbers(std::stoul(path.substr(9))));
  } else if (path == "/html") {
    (void)w.Write("<!DOCTYPE html><p>hi</p>");
  } else if (path == "/png") {
    (void)w.Write(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  } else if (path == "/typed") {
    // Set before the first write, so it takes the place of the type that "<html>" would otherwise
    // be given.
    w.header().Set("Content-Type", "application/x-custom");
    (void)w.Write("<html>");
  } else if (path == "/nocontent") {
    // A 204 answer has no body, so the write after it has to report an error and add nothing to
    // the response.
    w.WriteHeader(204);
    EXPECT_TRUE(w.Write("x"));
  } else if (path == "/twice") {
    // The first status stands: 202 goes out, and neither the later 500 nor a field set after this
    // call reaches the client.
    w.WriteHeader(202);
    w.WriteHeader(500);
    w.header().Set("X-Late", "1");
    (void)w.Write("ok");
  } else if (path == "/flushed") {
    (void)w.Write("<!DOCTYPE html><p>hi</p>");
    (void)w.Flush();
  } else if (path == "/flushmore") {
    (void)w.Write("0123456789");
    (void)w.Flush();
    (void)w.Write("abcdefghij");
  } else if (path == "/query") {
    // A failed read is written out as text under status 200, so tests of body limits look for the
    // error in the body and not in the status.
    auto [body, err] = r.ReadBody();
    (void)w.Write(r.method + " " + r.url->rawQuery + " " +
                  (err ? "error: " + err.Message() : body));
  } else if (path == "/empty") {
  }
}

// The writer has to choose between Content-Length and chunks. Short answers are held until their
// length is known, while long ones, and those flushed before further writes, are streamed in
// chunks.
TEST(Server, ResponseFraming) {
  struct Case {
    std::string target;
    int status;
    std::string contentType;
    bool chunked;
    // Bytes of the body once the chunk framing is taken off: "/flushmore" writes 10, flushes,
    // writes 10 more and counts as 20.
    size_t bodySize;
  };
  const std::vector<Case> cases = {
      {"/size/10", 200, "text/plain; charset=utf-8", false, 10},
      {"/html", 200, "text/html; charset=utf-8", false, 24},
      {"/png", 200, "image/png", false, 16},
      {"/typed", 200, "application/x-custom", false, 6},
      {"/size/300000", 200, "text/plain; charset=utf-8", true, 300000},
      // More than the socket takes at once.
      {"/numbers/8000000", 200, "text/plain; charset=utf-8", true, 8000000},
      {"/nocontent", 204, "", false, 0},
      {"/twice", 202, "text/plain; charset=utf-8", false, 2},
      {"/empty", 200, "", false, 0},
      // A flush at the very end changes nothing; one with more bytes after it starts a stream.
      {"/flushed", 200, "text/html; charset=utf-8", false, 24},
      {"/flushmore", 200, "text/plain; charset=utf-8", true, 20},
  };
  TestServer server(Echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = testsupport::Request(server.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body.size(), c.bodySize);
    if (c.target.rfind("/numbers/", 0) == 0) {
      // Numbers reads differently at every offset, so a lost or swapped piece shows up where a
      // size check would pass. Comparing inside EXPECT_TRUE keeps a mismatch from printing both
      // texts of eight million bytes.
      EXPECT_TRUE(r.body == Numbers(c.bodySize));
    }
    EXPECT_EQ(r.Header("Transfer-Encoding") == "chunked", c.chunked);
    // An empty 200 answer still needs "Content-Length: 0", or the client could not tell where it
    // ends; a 204 ends with its head.
    if (!c.chunked && c.status != 204) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.bodySize));
    }
    // Only "/twice" sets this field, and it does so after WriteHeader, when the head is already
    // fixed.
    EXPECT_FALSE(r.HasHeader("X-Late"));
    EXPECT_FALSE(r.Header("Date").empty());
  }
}

// Some fields steer the writer as well as being sent. Each case sets such a field and checks what
// is left of it, that it is not doubled, and whether the connection stays open.
TEST(Server, FieldsTheHandlerSetsThatTheWriterReads) {
  struct Case {
    std::string target;
    std::function<void(ResponseWriter&)> handle;
    // Each field of the answer that is checked, with its value; an empty value: no such field.
    std::vector<std::pair<std::string, std::string>> fields;
    bool closes = false;
  };
  const std::vector<Case> cases = {
      {"/declared",
       [](ResponseWriter& w) {
         // The lower-case name must be recognised as Content-Length; otherwise the writer would
         // add a second one of its own, which the count below would show.
         w.header().Set("content-length", "5");
         (void)w.Write("hello");
       },
       {{"Content-Length", "5"}, {"Transfer-Encoding", ""}}},
      {"/transfer",
       [](ResponseWriter& w) {
         // Framing belongs to the writer: it drops this field and sends the two bytes with a
         // Content-Length of 2.
         w.header().Set("Transfer-Encoding", "chunked");
         (void)w.Write("ab");
       },
       {{"Transfer-Encoding", ""}, {"Content-Length", "2"}}},
      {"/close",
       [](ResponseWriter& w) {
         // "close" counts wherever it stands in the list, and it wins over keep-alive: the answer
         // says only "close" and the connection ends.
         w.header().Set("Connection", "keep-alive, close");
         (void)w.Write("c");
       },
       {{"Connection", "close"}},
       true},
      {"/date",
       [](ResponseWriter& w) {
         w.header().Set("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
         (void)w.Write("d");
       },
       {{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}}},
      {"/encoded",
       [](ResponseWriter& w) {
         // Encoded bytes say nothing about the type of the content, so no Content-Type is guessed
         // from them.
         w.header().Set("Content-Encoding", "gzip");
         (void)w.Write("<html>");
       },
       {{"Content-Type", ""}, {"Content-Encoding", "gzip"}}},
      {"/notmodified",
       [](ResponseWriter& w) {
         // A 304 goes out without a Content-Type, even one the handler has set itself.
         w.header().Set("Content-Type", "text/plain");
         w.WriteHeader(304);
       },
       {{"Content-Type", ""}}},
      {"/split",
       [](ResponseWriter& w) {
         // CR and LF each turn into a space, hence the two spaces in the expected value. Sent as
         // they are, they would end the line and start a field of their own.
         w.header().Set("X-Split", "a\r\nInjected: 1");
         (void)w.Write("s");
       },
       {{"X-Split", "a  Injected: 1"}, {"Injected", ""}}},
  };
  // The handler refers to the table, so the table has to be declared before the server and outlive
  // it.
  TestServer server([&cases](ResponseWriter& w, const Request& r) {
    for (const auto& c : cases) {
      if (c.target == r.url->path) c.handle(w);
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(Get(c.target)));
    HttpResponse r = conn.Read();
    for (const auto& [name, value] : c.fields) {
      // Counts the field by hand, ignoring case, because looking up one value would not reveal a
      // duplicate.
      int count = 0;
      for (const auto& [got, gotValue] : r.headers)
        count += strcasecmp(got.c_str(), name.c_str()) == 0;
      EXPECT_EQ(count, value.empty() ? 0 : 1) << name;
      EXPECT_EQ(r.Header(name), value) << name;
    }
    // A close may take up to 5 s on a slow machine, but a connection expected to stay open is
    // watched for only 200 ms, as that wait has to run out in full.
    EXPECT_EQ(conn.ClosedWithin(c.closes ? 5s : 200ms), c.closes);
  }
}

TEST(Server, WriterKnowsTheStatusThatGoesOut) {
  // What a layer around the handler reads once the handler has returned.
  std::atomic<int> seen{-1};
  TestServer server([&seen](ResponseWriter& w, const Request& r) {
    // Zero means that no status has been chosen yet.
    EXPECT_EQ(w.Status(), 0);
    if (r.url->path == "/invalid") {
      // A number that is no valid status is replaced by 500, both in Status and on the wire.
      w.WriteHeader(42);
    } else if (r.url->path == "/flushfirst") {
      (void)w.Flush();
      // The flush has already settled on 200 although nothing was written, so this 404 comes too
      // late.
      w.WriteHeader(404);
    } else {
      Echo(w, r);
    }
    seen = w.Status();
  });
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/empty", 0},       {"/size/3", 200},  {"/twice", 202},
      {"/nocontent", 204}, {"/invalid", 500}, {"/flushfirst", 200},
  };
  for (const Case& c : cases) {
    // Resets the value so that one left by the previous case cannot pass for this one.
    seen = -1;
    testsupport::HttpResponse got = testsupport::Request(server.port(), "GET", c.target);
    EXPECT_EQ(seen.load(), c.status) << c.target;
    // A handler that does nothing leaves Status at 0, and the server then sends 200.
    EXPECT_EQ(got.status, c.status == 0 ? 200 : c.status) << c.target;
  }
}

TEST(Server, HeadCarriesLengthButNoBody) {
  TestServer server(Echo);
  // "/flushed" shows that a flush at the end does not cost a HEAD answer its length either.
  for (auto [target, length] : {std::pair{"/size/1000", "1000"}, std::pair{"/flushed", "24"}}) {
    SCOPED_TRACE(target);
    HttpConnection c(server.port());
    ASSERT_TRUE(
        c.Send("HEAD " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/size/3")));
    // The argument tells the reader that no body follows. Going by Content-Length, it would take
    // the next response for the body.
    HttpResponse head = c.Read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), length);
    // The next response on the same connection starts right after the head: no body bytes.
    HttpResponse next = c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "xxx");
  }
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer server(Echo);
  HttpConnection c(server.port());
  // Two requests in one packet, answered in order on the same connection.
  ASSERT_TRUE(c.Send(Get("/size/1") + Get("/size/2")));
  EXPECT_EQ(c.Read().body, "x");
  EXPECT_EQ(c.Read().body, "xx");
  ASSERT_TRUE(c.Send("POST /query?a=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  // Echo joins method, raw query and body with single spaces, so this shows that all three
  // arrived.
  EXPECT_EQ(c.Read().body, "POST a=1 body");
  ASSERT_TRUE(c.Send(Get("/size/1", "HTTP/1.1", "Connection: close\r\n")));
  HttpResponse last = c.Read();
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST(Server, ChunkedRequestBody) {
  TestServer server(Echo);
  HttpConnection c(server.port());
  ASSERT_TRUE(
      c.Send("PUT /query HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // The two spaces surround an empty query. The chunks of 3 and 2 bytes arrive as one body,
  // without their size lines.
  EXPECT_EQ(c.Read().body, "PUT  abcde");
  // Codings before the final "chunked" are the body's own; the framing is still chunked.
  ASSERT_TRUE(
      c.Send("PUT /query HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, "
             "Chunked\r\n\r\n2\r\nfg\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "PUT  fg");
  // An empty body whose last chunk arrives in pieces, as the fuzzer once sent it.
  ASSERT_TRUE(c.Send("PUT /query HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  for (const char* piece : {"\r", "\n"}) {
    // The pause makes it likely that the server reads each piece by itself and has to resume in
    // the middle of the final line end.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Send(piece));
  }
  EXPECT_EQ(c.Read().body, "PUT  ");
}

// A body is read only when the handler asks; one it leaves unread is dropped after the answer
// when short and declared, and otherwise ends the connection, so that no route buffers a body
// it never looks at.
TEST(Server, RequestBodyIsReadOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::string request;  // sent in one write
    std::string wantBody;
    bool closes;
  };
  const std::string post = "POST /size/2 HTTP/1.1\r\nHost: t\r\n";
  // One byte over the 262144 that the server still reads and drops. That case sends only three
  // bytes, so its answer must not wait for the rest.
  const std::string big = std::to_string((256 << 10) + 1);
  // In the last case the chunk size is hexadecimal: 2000001 is 33554433, one byte more than 32
  // MiB. No chunk data follows, so the size line alone has to trigger the error.
  const std::vector<Case> cases = {
      {"short unread body is dropped", post + "Content-Length: 10\r\n\r\n0123456789", "xx", false},
      {"unread body at the limit",
       post + "Content-Length: 262144\r\n\r\n" + std::string(256 << 10, 'b'), "xx", false},
      {"long unread body closes", post + "Content-Length: " + big + "\r\n\r\nabc", "xx", true},
      {"unread chunked body closes",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "xx", true},
      {"unread body the client holds back closes",
       post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", "xx", true},
      {"read body", "POST /query HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "POST  abc",
       false},
      {"chunked body over the limit",
       "POST /query HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n",
       "POST  error: http: request body too large", true},
  };
  TestServer server(Echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.Header("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(5s));
    } else {
      // Any byte of the old body still unread would be taken for the start of this request and
      // spoil its answer.
      ASSERT_TRUE(conn.Send(Get("/size/3")));
      EXPECT_EQ(conn.Read().body, "xxx");
    }
  }
}

TEST(Server, ContinueGoesOutOnlyWhenTheHandlerReads) {
  TestServer server(Echo);
  HttpConnection c(server.port());
  ASSERT_TRUE(c.Send(
      "POST /query HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The client holds its body back until this arrives, and Echo sends nothing before ReadBody, so
  // the interim answer can only come from the read itself.
  EXPECT_EQ(c.ReadBytes(interim.size()), interim);
  ASSERT_TRUE(c.Send("body"));
  EXPECT_EQ(c.Read().body, "POST  body");
  ASSERT_TRUE(c.Send(Get("/size/1")));
  EXPECT_EQ(c.Read().body, "x");
}

// A body declared as 30 MiB but never sent holds neither the answer nor memory for it.
TEST(Server, DeclaredBodiesAreNotBufferedForRoutesThatIgnoreThem) {
  TestServer server(Echo);
  std::vector<std::unique_ptr<HttpConnection>> conns;
  // Each connection really sends 1 MiB of the 30 MiB it declares, and all are set up before the
  // first answer is read, so they are open together.
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(
        conns.back()->Send("POST /size/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 31457280\r\n\r\n" +
                           std::string(1 << 20, 'b')));
  }
  for (auto& c : conns) {
    HttpResponse r = c->Read();
    EXPECT_EQ(r.body, "x");
    // What remains is far over the amount the server is willing to drop, so it ends the connection
    // instead.
    EXPECT_EQ(r.Header("Connection"), "close");
  }
}

TEST(Server, Http10) {
  TestServer server(Echo);
  {
    // Without keep-alive the connection ends after the response.
    HttpConnection c(server.port());
    // HTTP/1.0 needs no Host.
    ASSERT_TRUE(c.Send("GET /size/5 HTTP/1.0\r\n\r\n"));
    HttpResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "xxxxx");
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  {
    HttpConnection c(server.port());
    ASSERT_TRUE(c.Send(Get("/size/5", "HTTP/1.0", "Connection: keep-alive\r\n")));
    HttpResponse r = c.Read();
    // HTTP/1.0 closes by default, so the server has to confirm that it keeps the connection.
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send(Get("/size/300000", "HTTP/1.0", "Connection: keep-alive\r\n")));
    // A long body of unknown length cannot be chunked for 1.0: it ends with the connection.
    HttpResponse big = c.Read();
    EXPECT_EQ(big.status, 200);
    EXPECT_FALSE(big.HasHeader("Transfer-Encoding"));
    EXPECT_EQ(big.body.size(), 300000u);
  }
}

TEST(Server, MalformedRequests) {
  TestServer server(Echo);
  struct Case {
    std::string bytes;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Framing faults: the bytes after them would be read as a request of their own.
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    HttpConnection conn(server.port());
    // The result is ignored on purpose: the server may answer and close before it has taken all of
    // the large header.
    conn.Send(c.bytes);
    HttpResponse r = conn.Read();
    EXPECT_EQ("HTTP/1.1 " + std::to_string(r.status) + " " + r.reason, c.statusLine);
    EXPECT_EQ(r.Header("Connection"), "close");
    // The body repeats the status line without its first nine characters, "HTTP/1.1 ", which
    // leaves for example "400 Bad Request".
    EXPECT_EQ(r.body, c.statusLine.substr(9));
  }
}

TEST(Server, ThrowingHandlerClosesOnlyItsConnection) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to the two locals above, so it has to be removed before they go out of scope.
  platform::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    TestServer server([](ResponseWriter& w, const Request& r) {
      if (r.url->path == "/throw") {
        (void)w.Write("partial");
        (void)w.Flush();
        (void)w.Write("more");
        // By now the head and a first part are on their way, so the failure can no longer become
        // an error status; cutting the connection is what tells the client.
        throw std::runtime_error("boom");
      }
      (void)w.Write("fine");
    });
    HttpConnection c(server.port());
    // Open connections beside it go on being served.
    HttpConnection other(server.port());
    ASSERT_TRUE(c.Send(Get("/throw")));
    // Status 0 stands for an answer that never became complete.
    EXPECT_EQ(c.Read().status, 0);
    EXPECT_TRUE(c.ClosedWithin(5s));
    ASSERT_TRUE(other.Send(Get("/ok")));
    EXPECT_EQ(other.Read().body, "fine");
    EXPECT_EQ(testsupport::Request(server.port(), "GET", "/ok").body, "fine");
  }
  // The block above has ended the server first, so its handlers are done before the lines are
  // examined.
  platform::log::SetSink(nullptr);
  std::lock_guard lock(mu);
  // Exactly one line: the requests answered with "fine" must not log anything to this sink.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR http: panic serving addr=127.0.0.1:"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("err=boom"), std::string::npos) << lines[0];
}

TEST(Server, FlushFollowedByWritesSendsTheFirstPartEarly) {
  std::atomic<bool> release{false};
  TestServer server([&](ResponseWriter& w, const Request&) {
    (void)w.Write("first part");
    (void)w.Flush();
    (void)w.Write("second part");
    WaitInTask([&] { return release.load(); }, 10s);
  });
  // A plain socket, because reading a whole response would block until the handler is released.
  int fd = SendOnNewSocket(server.port(), Get("/"));
  ASSERT_GE(fd, 0);
  std::string seen;
  // While the handler is still held up.
  EXPECT_TRUE(Sees(fd, "first part", seen));
  EXPECT_FALSE(release);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
  release = true;
  // The end of the second chunk followed directly by the closing empty chunk: releasing the
  // handler adds nothing else to the body.
  EXPECT_TRUE(Sees(fd, "second part\r\n0\r\n\r\n", seen)) << seen;
  close(fd);
}

TEST(Server, SlowClientIsCutOffWhileOthersAreServed) {
  Timeouts t;
  t.read = 700ms;
  TestServer server(Echo, t);
  HttpConnection slow(server.port());
  ASSERT_TRUE(slow.Send("GET /size/1 HTTP/1.1\r\nHost:"));
  // A body that a handler waits for counts against the same time-out.
  HttpConnection slowBody(server.port());
  // Three of the nine declared bytes arrive, so ReadBody is left waiting until the time-out.
  ASSERT_TRUE(slowBody.Send("POST /query HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc"));
  // Served while the slow ones stall.
  EXPECT_EQ(testsupport::Request(server.port(), "GET", "/size/2").body, "xx");
  EXPECT_TRUE(slow.ClosedWithin(10s));
  EXPECT_TRUE(slowBody.ClosedWithin(10s));
}

TEST(Server, EachConnectionKeepsItsOwnDeadline) {
  Timeouts t;
  // The two deadlines lie far apart, so a slow connection that was wrongly given the idle one
  // would outlast the 10 s allowed below.
  t.read = 400ms;
  t.idle = 60s;
  TestServer server(Echo, t);
  // Twice as many of each kind as there are I/O threads, so that every thread holds both.
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (unsigned i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/size/1")));
    ASSERT_EQ(idle.back()->Read().status, 200);
  }
  // Once the first wave is cut off, only the far idle deadlines are left to wait for; the near
  // deadlines of the second wave must still come first.
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (unsigned i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(slow.back()->Send("GET /size/1 HTTP/1.1\r\nHost:"));
    }
    for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(10s));
  }
  // The idle connections must have survived both waves and still be served.
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send(Get("/size/2")));
    EXPECT_EQ(c->Read().body, "xx");
  }
}

TEST(Server, IdleConnectionIsClosed) {
  Timeouts t;
  t.idle = 300ms;
  TestServer server(Echo, t);
  HttpConnection c(server.port());
  // One full exchange first, so that the connection is waiting between requests and the idle
  // time-out applies.
  ASSERT_TRUE(c.Send(Get("/size/1")));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.ClosedWithin(10s));
}

TEST(Server, WriteDeadlineCutsOffHandlerAndCancelsContext) {
  Timeouts t;
  t.write = 300ms;
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> writeFailed{false};
  TestServer server(
      [&](ResponseWriter& w, const Request& r) {
        (void)w.Write(std::string(40000, 'a'));  // streamed at once: the head is out
        // Ends when the write deadline cancels the context; the 10 s only keep a failing test from
        // hanging.
        WaitInTask([&] { return static_cast<bool>(r.ctx.Err()); }, 10s);
        sawCancel = static_cast<bool>(r.ctx.Err());
        writeFailed = static_cast<bool>(w.Write(std::string(40000, 'b')));
      },
      t);
  HttpConnection c(server.port());
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.Read().status, 0);  // the chunked body never completes
  EXPECT_TRUE(c.ClosedWithin(10s));
  // The client may see the close before the handler has finished, so this waits. sawCancel is
  // stored before writeFailed and is therefore settled once this holds.
  EXPECT_TRUE(testsupport::Eventually([&] { return writeFailed.load(); }, 10s));
  EXPECT_TRUE(sawCancel);
}

TEST(Server, PipelinedRequestGetsItsOwnWriteDeadline) {
  Timeouts t;
  t.write = 300ms;
  TestServer server(
      [](ResponseWriter& w, const Request& r) {
        if (r.url->path == "/wait") {
          // Waits longer than the 10 s allowed for the close below, so the handler giving up by
          // itself cannot make the test pass.
          WaitInTask([&] { return static_cast<bool>(r.ctx.Err()); }, 20s);
        }
        (void)w.Write("done");
      },
      t);
  HttpConnection c(server.port());
  // Both requests arrive together, so the second is already waiting while the first is answered
  // and must get a deadline when its own turn comes.
  ASSERT_TRUE(c.Send(Get("/first") + Get("/wait")));
  EXPECT_EQ(c.Read().body, "done");
  EXPECT_TRUE(c.ClosedWithin(10s));
}

TEST(Server, ClientGoneCancelsContext) {
  std::atomic<bool> sawCancel{false};
  TestServer server([&](ResponseWriter&, const Request& r) {
    sawCancel = WaitInTask([&] { return static_cast<bool>(r.ctx.Err()); }, 10s);
  });
  {
    // The end of this block destroys the connection without reading an answer, which is how the
    // client disappears while the handler waits.
    HttpConnection c(server.port());
    ASSERT_TRUE(c.Send(Get("/")));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return sawCancel.load(); }, 10s));
}

TEST(Server, ListenErrors) {
  struct Case {
    std::string addr;
    std::string message;
  };
  // Keeps its port occupied for the whole test, which makes the "address already in use" case
  // certain.
  TestServer holder(Echo);
  const std::string busy = ":" + std::to_string(holder.port());
  // 65536 is one above the highest port. A bad port is reported without its colon, while the
  // address in the bind error keeps it.
  const std::vector<Case> cases = {
      {":65536", "listen tcp: address 65536: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {busy, "listen tcp " + busy + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    Server s(c.addr, Echo);
    EXPECT_EQ(s.ListenAndServe().Message(), c.message);
  }
}

TEST(Server, RemoteAddressAndRequestFields) {
  TestServer server([](ResponseWriter& w, const Request& r) {
    (void)w.Write(r.proto + "|" + r.target + "|" + r.url->path + "|" + r.header.Get("x-thing") +
                  "|" + r.remoteAddr.substr(0, 10));
  });
  HttpResponse r = testsupport::Request(server.port(), "GET", "/a%20b?q=1", {"x-thing: v"});
  EXPECT_EQ(r.body, "HTTP/1.1|/a%20b?q=1|/a b|v|127.0.0.1:");
}

}  // namespace
}  // namespace morgenfeld::platform::http
