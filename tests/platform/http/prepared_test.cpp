/*
 * Checks that an answer built once as a PreparedAnswer and sent with WritePrepared reaches the
 * client as the same bytes that ordinary writes would produce. The stored fields and body are
 * examined first; the later tests then work on raw socket output. There SendOnNewSocket sends the
 * request, ReadToEnd collects bytes until the close, and Exchange blanks the Date so that two
 * replies can be compared. Answers are shared as pointers to const, and the last test gives up the
 * handler's reference while the client has yet to read.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "tests/platform/http/server_helpers.h"
#include "tests/platform/http/test_server.h"

namespace morgenfeld::platform::http {
namespace {

using testing::Numbers;
using testing::SendOnNewSocket;
using testing::TestServer;

// A writer the server does not know: WritePrepared on it sets the fields, the status and the
// body one by one, as any handler would.
class Forward final : public ResponseWriter {
 public:
  explicit Forward(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  errors::Error Write(std::string_view bytes) override { return w_.Write(bytes); }
  errors::Error Flush() override { return w_.Flush(); }

 private:
  // Borrowed, so a Forward must not outlive the writer it wraps; here it is a local inside the
  // handler.
  ResponseWriter& w_;
};

Header Fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  Header h;
  // Add rather than Set, so that repeated names such as the two Vary fields stay separate and in
  // order.
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

// What arrives on `fd` until the server closes it (or 10 s pass without a byte); closes `fd`.
std::string ReadToEnd(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts anew for each chunk, so a long transfer may take more than 10 s in total.
    // A timeout or a poll error returns what has arrived so far, which turns a stalled server into
    // a failed comparison instead of a hang.
    if (poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection and a negative value means an error; both end the
    // reading.
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Everything the server sends on a fresh connection for `request` until it closes; the Date
// fields read "-".
std::string Exchange(int port, const std::string& request) {
  int fd = SendOnNewSocket(port, request);
  if (fd < 0) return "connect failed";
  std::string out = ReadToEnd(fd);
  constexpr std::string_view kDate = "\r\nDate: ";
  // A kept-alive exchange holds more than one response, so every Date is replaced, not just the
  // first. The values may differ between two exchanges that straddle a second.
  for (size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    const size_t from = at + kDate.size();
    // If the output breaks off inside the field, find returns npos and replace clamps the count to
    // the end of the string.
    out.replace(from, out.find('\r', from) - from, "-");
  }
  return out;
}

TEST(PreparedAnswer, FieldsAsTheyGoOut) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"length from the body, last",
       200,
       {{"Content-Length", "99"}, {"Content-Type", "text/css"}, {"Vary", "a"}, {"Vary", "b"}},
       "body",
       {{"Content-Type", "text/css"}, {"Vary", "a"}, {"Vary", "b"}, {"Content-Length", "4"}},
       "body"},
      {"per-response fields dropped",
       404,
       {{"Date", "x"},
        {"Connection", "close"},
        {"Transfer-Encoding", "chunked"},
        {"Bad Name", "1"},
        {"Content-Type", "text/plain"}},
       "gone",
       {{"Content-Type", "text/plain"}, {"Content-Length", "4"}},
       "gone"},
      {"type sniffed",
       200,
       {},
       "<!DOCTYPE html>",
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "15"}},
       "<!DOCTYPE html>"},
      {"coded body not sniffed",
       200,
       {{"Content-Encoding", "br"}},
       "xyz",
       {{"Content-Encoding", "br"}, {"Content-Length", "3"}},
       "xyz"},
      {"304 without body, length or type",
       304,
       {{"Etag", "\"a\""}, {"Content-Type", "text/css"}, {"Content-Length", "3"}},
       "abc",
       {{"Etag", "\"a\""}},
       ""},
      {"204 without body", 204, {{"X-A", "1"}}, "abc", {{"X-A", "1"}}, ""},
      {"invalid status", 42, {}, "", {{"Content-Length", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedAnswer a(c.status, Fields(c.fields), c.body);
    // 42 is not a three-digit HTTP status, so the answer falls back to 500; the other rows keep
    // theirs.
    EXPECT_EQ(a.Status(), c.status == 42 ? 500 : c.status);
    // The outer call returns the Header and the inner one its list of pairs. Comparing lists makes
    // order and repetition count, which is how Content-Length is held to the last place.
    EXPECT_EQ(a.Fields().Fields(), c.want);
    EXPECT_EQ(a.Body(), c.wantBody);
    // Only a lower bound: the reported size must cover the header block and the body, and may
    // include overhead.
    EXPECT_GE(a.Bytes(), a.Block().size() + c.wantBody.size());
  }
}

TEST(PreparedAnswer, SameBytesAsTheOrdinaryWriter) {
  const std::map<std::string, std::shared_ptr<const PreparedAnswer>> answers = {
      {"/file",
       std::make_shared<const PreparedAnswer>(200,
                                              Fields({{"Cache-Control", "public, max-age=86400"},
                                                      {"Vary", "Accept-Encoding"},
                                                      {"Etag", "\"x1\""},
                                                      {"Content-Type", "text/css; charset=utf-8"},
                                                      {"Accept-Ranges", "bytes"}}),
                                              "body { color: red }")},
      {"/sniffed", std::make_shared<const PreparedAnswer>(200, Header(), "<!DOCTYPE html><p>")},
      // More than the socket takes at once: the rest goes out from the loop.
      {"/large", std::make_shared<const PreparedAnswer>(200, Header(), Numbers(4 << 20))},
      {"/missing",
       std::make_shared<const PreparedAnswer>(
           404, Fields({{"Content-Type", "text/plain; charset=utf-8"}}), "404 page not found\n")},
      {"/unchanged", std::make_shared<const PreparedAnswer>(
                         304, Fields({{"Etag", "\"x1\""}, {"Cache-Control", "no-cache"}}), "")},
      {"/empty", std::make_shared<const PreparedAnswer>(204, Fields({{"X-A", "1"}}), "")},
  };
  TestServer server([&](ResponseWriter& w, const Request& r) {
    const std::string& path = r.url->path;
    const bool ordinary = path.starts_with("/ordinary/");
    // The path has two parts: /prepared/file and /ordinary/file both have their second slash at
    // index 9, and the rest, /file, is the key into answers.
    const size_t slash = path.find('/', 1);
    auto it = slash == std::string::npos ? answers.end() : answers.find(path.substr(slash));
    // The closing request for /none has no second slash and ends here, with nothing written by the
    // handler.
    if (it == answers.end()) return;
    if (ordinary) {
      // The wrapper hides the server's own writer, which forces WritePrepared onto the one-by-one
      // route.
      Forward f(w);
      WritePrepared(f, it->second);
    } else {
      WritePrepared(w, it->second);
    }
  });
  // Each entry starts with the protocol version and leaves out the blank line that ends the
  // header, which is added when the request is put together.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"GET", "HTTP/1.1\r\nHost: t\r\n"},
      {"HEAD", "HTTP/1.1\r\nHost: t\r\n"},
      {"GET", "HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"},
      {"GET", "HTTP/1.0\r\n"},
      {"GET", "HTTP/1.0\r\nConnection: keep-alive\r\n"},
      {"HEAD", "HTTP/1.0\r\nConnection: keep-alive\r\n"},
  };
  // A request behind the first ends every exchange with a close, also of kept-alive ones.
  const std::string last = "GET /none HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (const auto& [path, answer] : answers) {
    for (const auto& [method, rest] : forms) {
      SCOPED_TRACE(method + " " + path + " " + rest);
      const std::string prepared =
          Exchange(server.port(), method + " /prepared" + path + " " + rest + "\r\n" + last);
      const std::string ordinary =
          Exchange(server.port(), method + " /ordinary" + path + " " + rest + "\r\n" + last);
      // EXPECT_EQ would print both strings in full on a failure, and the /large replies are far
      // too long for that, so only the first 600 bytes of each are shown.
      EXPECT_TRUE(prepared == ordinary) << prepared.substr(0, 600) << "\n---\n"
                                        << ordinary.substr(0, 600);
      // The first 8 characters of rest are the version, so an HTTP/1.0 request for /missing must
      // be answered with "HTTP/1.0 404". This also catches replies that are equal but wrong, such
      // as two failed connects.
      EXPECT_TRUE(prepared.starts_with(rest.substr(0, 8) + " " + std::to_string(answer->Status())))
          << prepared.substr(0, 100);
    }
  }
}

TEST(PreparedAnswer, FieldsSetBeforeAreReplacedOrKept) {
  auto answer = std::make_shared<const PreparedAnswer>(
      200, Fields({{"Cache-Control", "no-store"}, {"Content-Type", "text/plain"}}), "ok");
  // Atomic because the handler sets them while the test's own thread waits in Exchange.
  std::atomic<int> status{0};
  std::atomic<bool> laterWriteFails{false};
  TestServer server([&](ResponseWriter& w, const Request&) {
    w.header().Set("Cache-Control", "public");
    w.header().Set("X-Outer", "1");
    w.header().Set("Content-Length", "7");
    WritePrepared(w, answer);
    status = w.Status();
    // The prepared answer is already complete, so this write must report an error and "more" must
    // not reach the client.
    laterWriteFails = static_cast<bool>(w.Write("more"));
  });
  const std::string got =
      Exchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The answer's fields come first, with its Cache-Control and a length of 2 displacing the values
  // set before. X-Outer has no counterpart and is kept behind them, followed by Connection and
  // Date.
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/plain\r\n"
            "Content-Length: 2\r\nX-Outer: 1\r\nConnection: close\r\nDate: -\r\n\r\nok");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(laterWriteFails);
}

// The last owner of the answer lets go as soon as the handler has handed it over; the bytes go
// out later, to a client that reads slowly.
TEST(PreparedAnswer, BodyOutlivesTheDroppedAnswer) {
  const std::string body = Numbers(8 << 20);
  TestServer server([&](ResponseWriter& w, const Request&) {
    auto answer = std::make_shared<const PreparedAnswer>(200, Header(), body);
    // This moves away the handler's only reference, so from here on the server's side alone has to
    // keep the body alive.
    WritePrepared(w, std::move(answer));
  });
  int fd = SendOnNewSocket(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                           4096);
  ASSERT_GE(fd, 0);
  // Nothing is read during this pause, which gives the handler time to return while the body is
  // still on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string got = ReadToEnd(fd);
  const size_t start = got.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // The 4 skips the blank line that ends the header; the body must then match to the last byte.
  EXPECT_TRUE(got.substr(start + 4) == body);
}

}  // namespace
}  // namespace morgenfeld::platform::http
