// What the server holds of request headers: each one up to its limit, all of them together up to
// the server's budget, and never a field continued on a second line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "tests/platform/http/server_helpers.h"
#include "tests/platform/http/test_server.h"
#include "tests/support/header_flood.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::TestServer;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

constexpr size_t kLimit = Limits{}.header;
constexpr std::string_view kRequestLine = "GET /pad HTTP/1.1\r\nHost: t\r\n";

// AddressSanitizer keeps freed memory in quarantine, so that the resident memory of a sanitized
// build tells nothing of what the server holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
constexpr bool kResidentMemoryTells = !__has_feature(address_sanitizer);
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Answers with the length of X-Pad and the number of fields, so that a row sees its header
// arrived whole; /fields lists every field as "name=[value]".
void Fields(ResponseWriter& w, const Request& r) {
  if (r.url->path == "/fields") {
    std::string out;
    for (const auto& [name, value] : r.header.Fields()) out += name + "=[" + value + "]";
    (void)w.Write(out);
    return;
  }
  if (r.url->path == "/body") {
    auto [body, err] = r.ReadBody();
    (void)w.Write(err ? "error" : body);
    return;
  }
  (void)w.Write(std::to_string(r.header.Get("X-Pad").size()) + " " +
                std::to_string(r.header.Fields().size()));
}

// A request whose header, request line and final empty line included, is exactly `size` bytes:
// `fields` whole field lines, then X-Pad filling up the rest.
std::string HeaderOf(size_t size, const std::string& fields = "") {
  const std::string head = std::string(kRequestLine) + fields + "X-Pad: ";
  return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}

// What Fields answers to HeaderOf(size, fields) with `count` field lines in `fields`.
std::string AnswerTo(size_t size, const std::string& fields = "", size_t count = 0) {
  const size_t pad =
      size - kRequestLine.size() - fields.size() - std::string("X-Pad: \r\n\r\n").size();
  return std::to_string(pad) + " " + std::to_string(count + 2);
}

// Field lines "X-F0: vvvv" of about `bytes` bytes together, each at most 100 bytes.
std::string ManyFields(size_t bytes) {
  std::string fields;
  for (int i = 0; fields.size() + 100 <= bytes; ++i) {
    fields += "X-F" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  }
  return fields;
}

// Whether a plain request on a connection of its own is served.
bool ServesPlainRequest(int port) {
  const HttpResponse r = testsupport::Request(port, "GET", "/pad", {"X-Pad: abc"});
  return r.status == 200 && r.body.rfind("3 ", 0) == 0;
}

// Sends `bytes` in pieces of `piece` bytes, each after the server has had a moment for the last;
// all at once for 0. False when the server has closed the connection before.
bool SendInPieces(HttpConnection& c, const std::string& bytes, size_t piece) {
  if (piece == 0) return c.Send(bytes);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!c.Send(bytes.substr(at, piece))) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HeaderLimits, HeadersAreServedUpToTheLimitAndRefusedPastIt) {
  struct Case {
    std::string name;
    std::string bytes;
    size_t piece;  // 0: sent at once
    int status;
    std::string body;  // of an answer that is served
  };
  const std::string fields = ManyFields(kLimit / 2);
  const size_t lines = std::count(fields.begin(), fields.end(), '\n');
  const std::vector<Case> cases = {
      {"one field at the limit", HeaderOf(kLimit), 0, 200, AnswerTo(kLimit)},
      {"one field past the limit", HeaderOf(kLimit + 1), 0, 431, ""},
      // Beast takes whole fields as they come, and those count as well.
      {"many fields at the limit", HeaderOf(kLimit, fields), 0, 200,
       AnswerTo(kLimit, fields, lines)},
      {"many fields past the limit", HeaderOf(kLimit + 1, fields), 0, 431, ""},
      // Each read adds to what the earlier ones left, through every step of the buffer's growth.
      {"at the limit in 1 KiB pieces", HeaderOf(kLimit), 1024, 200, AnswerTo(kLimit)},
      {"past the limit in 1 KiB pieces", HeaderOf(kLimit + 1024), 1024, 431, ""},
      {"many fields in 1 KiB pieces", HeaderOf(kLimit, fields), 1024, 200,
       AnswerTo(kLimit, fields, lines)},
      {"a line past the limit", "GET /" + std::string(kLimit, 'a') + " HTTP/1.1\r\n\r\n", 0, 431,
       ""},
  };
  TestServer server(Fields);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    // A request the server answers before it has read it all may find the socket closed.
    SendInPieces(conn, c.bytes, c.piece);
    HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      // The long header's buffer is given back, and the connection goes on.
      ASSERT_TRUE(conn.Send(Get("/pad", "HTTP/1.1", "X-Pad: 12345\r\n")));
      EXPECT_EQ(conn.Read().body, "5 2");
    } else {
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(conn.ClosedWithin(5s));
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return server.server().HeaderBytes() == 0; }, 5s))
        << server.server().HeaderBytes() << " bytes of the budget still held";
  }
}

TEST(HeaderLimits, PipelinedRequestBehindALongHeaderIsServed) {
  TestServer server(Fields);
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send(HeaderOf(40 << 10) + Get("/pad", "HTTP/1.1", "X-Pad: abc\r\n")));
  EXPECT_EQ(conn.Read().body, AnswerTo(40 << 10));
  EXPECT_EQ(conn.Read().body, "3 2");
}

TEST(HeaderLimits, ObsFoldIsRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // the body of a served answer; empty: refused with 400
  };
  const std::vector<Case> cases = {
      {"space", Get("/fields", "HTTP/1.1", "X-A: a\r\n b\r\n"), ""},
      {"tab", Get("/fields", "HTTP/1.1", "X-A: a\r\n\tb\r\n"), ""},
      {"in host", "GET /fields HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", ""},
      {"after an empty value", Get("/fields", "HTTP/1.1", "X-A:\r\n b\r\n"), ""},
      {"after blanks only", Get("/fields", "HTTP/1.1", "X-A: \t \r\n \t b\r\n"), ""},
      {"a blank continuation", Get("/fields", "HTTP/1.1", "X-A: a\r\n \r\n"), ""},
      {"two continuations", Get("/fields", "HTTP/1.1", "X-A: a\r\n b\r\n c\r\n"), ""},
      {"in HTTP/1.0", "GET /fields HTTP/1.0\r\nX-A: a\r\n b\r\n\r\n", ""},
      // Longer than the buffer Beast joins folded lines in.
      {"of a long line",
       Get("/fields", "HTTP/1.1", "X-A: " + std::string(5000, 'a') + "\r\n b\r\n"), ""},
      // Beside them, blanks that are no obs-fold: inside a value they stay, around it they go.
      {"blanks inside and around a value",
       Get("/fields", "HTTP/1.1", "X-A: \t a \t b \t \r\nX-B:\r\nX-C: c\r\n"),
       "Host=[t]X-A=[a \t b]X-B=[]X-C=[c]"},
  };
  TestServer server(Fields);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    HttpResponse r = conn.Read();
    if (!c.answer.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.answer);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedWithin(5s));
  }
  // A chunked body's trailer is a header too: a folded field there fails the body.
  HttpConnection conn(server.port());
  ASSERT_TRUE(
      conn.Send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2\r\nab\r\n0\r\nX-T: a\r\n b\r\n\r\n"));
  EXPECT_EQ(conn.Read().body, "error");
}

// The budget in small: one connection holds most of it with an unfinished header, a second one
// that needs more than is left gets 503 at once, a short request is served meanwhile, and once
// the first has gone its share is free again.
TEST(HeaderBudget, HeaderThatFindsTheBudgetSpentGets503) {
  const Limits limits{.header = 64 << 10, .headerBudget = 100 << 10};
  TestServer server(Fields, {}, 2, limits);
  const std::string unfinished = std::string(kRequestLine) + "X-Pad: " + std::string(40 << 10, 'p');
  auto holder = std::make_unique<HttpConnection>(server.port());
  ASSERT_TRUE(holder->Send(unfinished));
  // Its buffer grows to what is left of the limit once the parser has taken the lines it could
  // (the first two, as a rule), of which the budget pays all but the first 4 KiB.
  const int64_t most = (64 << 10) - 4096;
  const int64_t least = most - static_cast<int64_t>(kRequestLine.size());
  ASSERT_TRUE(testsupport::Eventually([&] { return server.server().HeaderBytes() >= least; }, 5s))
      << server.server().HeaderBytes();
  const int64_t share = server.server().HeaderBytes();
  EXPECT_LE(share, most);

  HttpConnection refused(server.port());
  refused.Send(unfinished);
  HttpResponse r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(refused.ClosedWithin(5s));
  EXPECT_TRUE(ServesPlainRequest(server.port()));
  // What the refused one had taken is back.
  EXPECT_EQ(server.server().HeaderBytes(), share);

  holder.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return server.server().HeaderBytes() == 0; }, 5s))
      << server.server().HeaderBytes();
  HttpConnection after(server.port());
  ASSERT_TRUE(after.Send(HeaderOf(60 << 10)));
  EXPECT_EQ(after.Read().status, 200);
}

// Many connections with long unfinished headers: the server takes no more of them than its
// budget, in its count and in its memory, refuses the rest, serves a plain request meanwhile, and
// has all of the budget back once its read time-out has cut the others off.
TEST(HeaderBudget, FloodOfLongHeadersStaysWithinTheBudget) {
  constexpr int kConnections = 128;
  constexpr size_t kBytes = 1'000'000;
  constexpr size_t kBudget = 16 << 20;
  Timeouts timeouts;
  timeouts.read = 3s;
  TestServer server(Fields, timeouts, 2, Limits{.header = 1 << 20, .headerBudget = kBudget});
  // Without the budget the flood would hold some 128 MB; with it, the budget and what the
  // allocator keeps around it.
  constexpr long kAllowedGrowth = 3 * kBudget;
  const long before = testsupport::ResidentBytes(getpid());
  ASSERT_GT(before, 0);

  testsupport::HeaderFlood flood(server.port(), kConnections, kBytes);
  long peakResident = before;
  int64_t peakHeld = 0;
  const auto sample = [&] {
    peakResident = std::max(peakResident, testsupport::ResidentBytes(getpid()));
    peakHeld = std::max(peakHeld, server.server().HeaderBytes());
  };
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!flood.WaitSettled(10ms) && std::chrono::steady_clock::now() < giveUp) sample();
  sample();
  ASSERT_TRUE(flood.WaitSettled(0ms)) << "the flood did not get its bytes out";
  // Served while the unrefused part of the flood still holds its share.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ServesPlainRequest(server.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  sample();

  EXPECT_TRUE(flood.WaitAllClosed(15s)) << flood.closed() << " of " << kConnections << " closed";
  const auto answers = flood.Answers();
  EXPECT_TRUE(answers.contains("HTTP/1.1 503 Service Unavailable"));
  for (const auto& [line, count] : answers) {
    // Those the budget let in are cut off at the read time-out, without an answer.
    EXPECT_TRUE(line == "HTTP/1.1 503 Service Unavailable" || line == "none") << line;
  }
  std::cout << "flood of " << kConnections << " headers: budget held at most " << peakHeld / 1024
            << " KiB of " << kBudget / 1024 << " KiB, resident memory grew by at most "
            << (peakResident - before) / 1024 << " KiB\n";
  EXPECT_LE(peakHeld, static_cast<int64_t>(kBudget));
  if (kResidentMemoryTells) {
    EXPECT_LT(peakResident - before, kAllowedGrowth)
        << "resident memory grew by " << (peakResident - before) / 1024 << " KiB";
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return server.server().HeaderBytes() == 0; }, 5s))
      << server.server().HeaderBytes();
}

}  // namespace
}  // namespace morgenfeld::platform::http
