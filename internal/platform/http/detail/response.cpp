#include "internal/platform/http/detail/response.h"

#include "internal/platform/http/detail/head.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/error.hpp>
#include <charconv>

#include "internal/platform/http/internal.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http {

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Body bytes held back before the status goes out: a handler that returns within this size gets
// a Content-Length, a bigger answer is streamed.
constexpr size_t kBufferSize = 32 * 1024;

const errors::Error ErrBodyNotAllowed =
    errors::New("http: request method or response status code does not allow body");
const errors::Error ErrContentLength =
    errors::New("http: wrote more than the declared Content-Length");

std::string ChunkPrefix(size_t size) { return fmt::format("{:x}\r\n", size); }

errors::Error ClosedError(const error_code& ec) {
  return errors::New("http: connection closed: " + ec.message());
}

}  // namespace

Response::Response(Wire& wire, const Request& r, int version, bool keepAlive, std::string spareHead,
                   std::string spareBody)
    : wire_(wire),
      head_(std::move(spareHead)),
      buf_(std::move(spareBody)),
      isHead_(r.method == "HEAD"),
      is11_(version >= 11),
      keepAlive_(keepAlive) {
  head_.clear();
  buf_.clear();
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    platform::log::Error("http: invalid WriteHeader code", {{"code", status}});
    status = 500;
  }
  status_ = status;
  // The header map is captured now; later changes to it do not reach the client.
  head_.reserve(256);
  AppendStatusLine(head_, is11_, status);
  for (const auto& [name, value] : header_.Fields()) {
    if (TakeField(name, value)) AppendField(head_, name, value);
  }
  if (!BodyAllowed(status)) declared_.reset();
}

// Notes what the writer reads of a field of the header map; whether the field goes out as it is.
bool Response::TakeField(std::string_view name, std::string_view value) {
  if (!internal::ValidHeaderFieldName(name)) return false;
  switch (KnownField(name)) {
    case Known::ContentLength: {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
        declared_ = n;
      }
      return false;
    }
    case Known::TransferEncoding:
      return false;
    case Known::Connection:
      closeRequested_ = closeRequested_ || internal::HasToken(value, "close");
      return false;
    case Known::ContentType:
      haveType_ = true;
      return status_ != 304;
    case Known::ContentEncoding:
      if (!value.empty()) haveEncoding_ = true;
      return true;
    case Known::Date:
      haveDate_ = true;
      return true;
    case Known::Other:
      return true;
  }
  return true;
}

// The head is the answer's block and what the header map holds beside it; the body is the
// answer's, with a length that leaves nothing more to write.
bool Response::SendPrepared(std::shared_ptr<const PreparedAnswer> answer) {
  if (status_ != 0) return false;
  status_ = answer->Status();
  const Header& own = answer->Fields();
  for (const auto& [name, value] : header_.Fields()) {
    if (own.Has(name)) continue;
    if (TakeField(name, value)) AppendField(head_, name, value);
  }
  declared_.reset();
  if (BodyAllowed(status_)) declared_ = written_ = answer->Body().size();
  prepared_ = std::move(answer);
  return true;
}

errors::Error Response::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  if (headSent_ && buf_.empty()) return {};
  if (wire_.Closed()) {
    failed_ = ClosedError(asio::error::not_connected);
    return failed_;
  }
  // Only noted: a handler that returns now gets the response it would have got without the
  // flush, with a length and in one write.
  flushPending_ = true;
  return {};
}

void Response::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return wire_.Abort();
  if (prepared_) return FinishPrepared();
  if (!headSent_) CompleteHead(true, lasting_.empty() ? std::string_view(buf_) : lasting_);
  // The body goes out from the buffer itself, which then lends its memory to the next response.
  Wire::Final out;
  out.body = std::move(buf_);
  if (isHead_ || !BodyAllowed(status_)) {
    out.body.clear();
  } else if (chunked_) {
    if (!out.body.empty()) out.body = ChunkPrefix(out.body.size()) + out.body + "\r\n";
    out.body.append("0\r\n\r\n");
  } else {
    out.lasting = lasting_;
  }
  // A body shorter than announced leaves the client waiting for the rest: end the connection.
  if (declared_ && written_ < *declared_ && !isHead_) closeAfter_ = true;
  if (!headSent_) out.head = std::move(head_);
  out.close = closeAfter_;
  wire_.SendFinal(std::move(out));
}

// The block is written for HTTP/1.1; an HTTP/1.0 answer swaps its version for its own.
void Response::FinishPrepared() {
  EndHead();
  Wire::Final out;
  constexpr std::string_view kVersion10 = "HTTP/1.0";
  const std::string_view block = prepared_->Block();
  if (is11_) {
    out.lead = {block, {}};
  } else {
    out.lead = {kVersion10, block.substr(kVersion10.size())};
  }
  out.head = std::move(head_);
  if (!isHead_) out.lasting = prepared_->Body();
  out.keep = std::move(prepared_);
  out.close = closeAfter_;
  wire_.SendFinal(std::move(out));
}

errors::Error Response::Append(std::string_view bytes, bool lasting) {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  if (declared_ && written_ + bytes.size() > *declared_) return ErrContentLength;
  // The flush asked for earlier goes out before the bytes that follow it.
  if (flushPending_ && !bytes.empty()) {
    flushPending_ = false;
    if (auto err = SendBuffered({})) return err;
  }
  written_ += bytes.size();
  // A whole body that outlives the response goes out from where it is, where copying it
  // would not change what is sent: a body of known length, or one that fits the buffer.
  if (lasting && !headSent_ && buf_.empty() && lasting_.empty() &&
      (declared_ || bytes.size() <= kBufferSize)) {
    lasting_ = bytes;
    return {};
  }
  Keep();
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    return {};
  }
  return SendBuffered(bytes);
}

// Copies a lasting body into the buffer, before anything else is done with it.
void Response::Keep() {
  if (lasting_.empty()) return;
  buf_.assign(lasting_);
  lasting_ = {};
}

// Sends the head (when it has not gone out), the buffer and `extra`, and waits until they are
// written.
errors::Error Response::SendBuffered(std::string_view extra) {
  Keep();
  if (!headSent_) {
    std::string sniff = buf_.substr(0, 512);
    if (sniff.size() < 512) sniff.append(extra.substr(0, 512 - sniff.size()));
    CompleteHead(false, sniff);
  }
  std::array<asio::const_buffer, 5> out;
  size_t n = 0;
  if (!headSent_) out[n++] = asio::buffer(head_);
  std::string prefix;
  const bool sendBody = !isHead_ && BodyAllowed(status_);
  const size_t size = buf_.size() + extra.size();
  if (sendBody && size > 0) {
    if (chunked_) {
      prefix = ChunkPrefix(size);
      out[n++] = asio::buffer(prefix);
    }
    out[n++] = asio::buffer(buf_);
    out[n++] = asio::buffer(extra.data(), extra.size());
    if (chunked_) out[n++] = asio::buffer("\r\n", 2);
  }
  error_code ec;
  if (n > 0) ec = wire_.Send(std::span(out.data(), n));
  headSent_ = true;
  head_.clear();
  buf_.clear();
  if (ec) {
    failed_ = ClosedError(ec);
    return failed_;
  }
  return {};
}

// Adds the fields that depend on the body: type, length or chunking, connection, date.
void Response::CompleteHead(bool final, std::string_view firstBytes) {
  if (BodyAllowed(status_)) {
    if (!haveType_ && !haveEncoding_ && !firstBytes.empty()) {
      AppendField(head_, "Content-Type", DetectContentType(firstBytes));
    }
    if (declared_) {
      AppendField(head_, "Content-Length", std::to_string(*declared_));
    } else if (final) {
      if (!isHead_ || written_ > 0) AppendField(head_, "Content-Length", std::to_string(written_));
    } else if (!isHead_) {
      if (is11_) {
        chunked_ = true;
        AppendField(head_, "Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
      }
    }
  }
  EndHead();
}

// Adds what every head ends with: the connection's fate, the date, the blank line.
void Response::EndHead() {
  closeAfter_ = closeAfter_ || !keepAlive_ || closeRequested_ || wire_.ForcesClose();
  if (closeAfter_ && is11_) {
    AppendField(head_, "Connection", "close");
  } else if (!closeAfter_ && !is11_) {
    AppendField(head_, "Connection", "keep-alive");
  }
  if (!haveDate_) AppendField(head_, "Date", DateValue());
  head_.append("\r\n");
}

}  // namespace detail

errors::Error internal::WriteLasting(ResponseWriter& w, std::string_view bytes) {
  if (auto* response = dynamic_cast<detail::Response*>(&w)) return response->WriteLasting(bytes);
  return w.Write(bytes);
}

}  // namespace morgenfeld::platform::http
