// The response writer of one request: status line and header, buffering, length or chunking,
// content sniffing, flushes.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::platform::http::detail {

// What a response needs of the connection it goes out on. Called from the handler's task, on
// the connection's loop.
class Wire {
 public:
  // Writes all of `bytes`, suspending the task until they are out; the error when the
  // connection has failed or closed, also meanwhile.
  virtual boost::system::error_code Send(std::span<const boost::asio::const_buffer> bytes) = 0;
  // The last bytes of a response, in the order they go out.
  struct Final {
    // Bytes held by `keep`, ahead of the rest: a prepared head.
    std::array<std::string_view, 2> lead;
    std::string head;  // empty once it went out
    std::string body;
    std::string_view lasting;  // the body when `body` is empty: bytes that outlive the response
    std::shared_ptr<const void> keep;  // what `lead` and `lasting` point into, until written
    bool close = false;                // the connection ends after them
  };
  // Hands over the last bytes of the response and does not wait.
  virtual void SendFinal(Final final) = 0;
  // Whether the connection is closed.
  virtual bool Closed() const = 0;
  // Whether the connection, as it stands when the head goes out, ends after the response: the
  // server drains, or the request's body failed to arrive, or no one read it and it is too long
  // to discard.
  virtual bool ForcesClose() const = 0;
  // Ends the connection without sending more.
  virtual void Abort() = 0;

 protected:
  ~Wire() = default;
};

// The ResponseWriter of the server: see ResponseWriter for what reaches the client. Made on the
// handler's task, used by that task only.
class Response final : public ResponseWriter {
 public:
  // `version` 11 or 10; `keepAlive` whether the request allows the connection to stay open.
  // `spareHead` and `spareBody` lend their capacity to the head and the body buffer (what they
  // hold is dropped), so that a connection's responses reuse the memory of the one before.
  Response(Wire& wire, const Request& r, int version, bool keepAlive, std::string spareHead,
           std::string spareBody);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  errors::Error Write(std::string_view bytes) override { return Append(bytes, false); }
  errors::Error Flush() override;
  int Status() const override { return status_; }

  // Write for bytes that stay valid and unchanged until the response is complete.
  errors::Error WriteLasting(std::string_view bytes) { return Append(bytes, true); }
  // Sends `answer` as WritePrepared describes; false, doing nothing, once the status is set.
  bool SendPrepared(std::shared_ptr<const PreparedAnswer> answer);
  // Completes the response once the handler has returned: what is left goes to the wire, or the
  // connection is aborted when writing has failed.
  void Finish();

 private:
  errors::Error Append(std::string_view bytes, bool lasting);
  void Keep();
  errors::Error SendBuffered(std::string_view extra);
  void CompleteHead(bool final, std::string_view firstBytes);
  void EndHead();
  void FinishPrepared();
  bool TakeField(std::string_view name, std::string_view value);

  Wire& wire_;
  Header header_;
  int status_ = 0;
  std::string head_;
  std::string buf_;
  std::string_view lasting_;  // the body so far, when it is bytes that outlive the response
  std::shared_ptr<const PreparedAnswer> prepared_;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  errors::Error failed_;
  const bool isHead_;
  const bool is11_;
  const bool keepAlive_;
  bool haveType_ = false;
  bool haveEncoding_ = false;
  bool haveDate_ = false;
  bool closeRequested_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool flushPending_ = false;
};

}  // namespace morgenfeld::platform::http::detail
