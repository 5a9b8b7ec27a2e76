/*
 * Splits a byte stream into responses with a state machine that stops wherever the bytes run out
 * and resumes on the next call. Feed appends to in_, Parse moves pos_ past what it has consumed,
 * and ReadHead picks from the header fields the state in which the body is read. Feed then erases
 * the consumed bytes, while state_ and left_ carry the position within a body from one call to the
 * next.
 */
#include "bench/capacity/response_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace capacity {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ResponseReader::Step ResponseReader::Parse() {
  for (;;) {
    switch (state_) {
      case State::Head: {
        size_t end = in_.find("\r\n\r\n", pos_);
        if (end == std::string::npos) return in_.size() > kLongestHead ? Step::Bad : Step::More;
        std::string_view head(in_.data() + pos_, end - pos_);
        pos_ = end + 4;
        if (!ReadHead(head)) return Step::Bad;
        // A final answer without a body is complete here; after a 1xx head the loop goes on to the
        // head behind it.
        if (state_ == State::Head && status_ >= 200) return Step::Done;
        break;
      }
      case State::Body:
      case State::ChunkData: {
        // With 10 bytes due and 4 buffered, left_ drops to 6 and the next Feed continues from
        // there.
        size_t n = std::min<size_t>(left_, in_.size() - pos_);
        pos_ += n;
        left_ -= n;
        if (left_ > 0) return Step::More;
        if (state_ == State::ChunkData) {
          state_ = State::ChunkEnd;
          break;
        }
        state_ = State::Head;
        return Step::Done;
      }
      case State::ChunkSize: {
        size_t end = in_.find("\r\n", pos_);
        if (end == std::string::npos) return in_.size() - pos_ > 1024 ? Step::Bad : Step::More;
        char* stop = nullptr;
        // Conversion stops at the first character that is no hex digit, so "1a;name=x" gives 26
        // and the extension is passed over with its line.
        left_ = std::strtoull(in_.c_str() + pos_, &stop, 16);
        if (stop == in_.c_str() + pos_) return Step::Bad;
        pos_ = end + 2;
        state_ = left_ == 0 ? State::Trailer : State::ChunkData;
        break;
      }
      case State::ChunkEnd:
        // The CRLF can be split between two reads, so nothing is consumed until both bytes are
        // there.
        if (in_.size() - pos_ < 2) return Step::More;
        if (in_.compare(pos_, 2, "\r\n") != 0) return Step::Bad;
        pos_ += 2;
        state_ = State::ChunkSize;
        break;
      case State::Trailer: {
        size_t end = in_.find("\r\n", pos_);
        if (end == std::string::npos) return Step::More;
        bool last = end == pos_;
        pos_ = end + 2;
        if (last) {
          state_ = State::Head;
          return Step::Done;
        }
        break;
      }
      case State::UntilClose:
        pos_ = in_.size();
        return Step::More;
    }
  }
}

bool ResponseReader::ReadHead(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") return false;
  status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
  if (status_ < 100 || status_ > 999) return false;
  close_ = head[7] == '0';
  bool chunked = false, sized = false;
  unsigned long long length = 0;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view field =
        head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    at = next;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (SameText(name, "content-length")) {
      sized = true;
      length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (SameText(name, "transfer-encoding")) {
      chunked = value.size() >= 7 && SameText(value.substr(value.size() - 7), "chunked");
    } else if (SameText(name, "connection")) {
      // HTTP/1.0 starts out as closing and only "keep-alive" clears that; in HTTP/1.1 only "close"
      // sets it.
      close_ = SameText(value, "close") || (close_ && !SameText(value, "keep-alive"));
    }
  }
  left_ = length;
  // Tested before the length: a 304 may name the Content-Length of a body it does not carry, and
  // waiting for those bytes would stall the connection.
  if (status_ < 200 || status_ == 204 || status_ == 304) {
    state_ = State::Head;
  } else if (chunked) {
    state_ = State::ChunkSize;
  } else if (sized) {
    state_ = length > 0 ? State::Body : State::Head;
  } else {
    state_ = State::UntilClose;
    close_ = true;
  }
  return true;
}

}  // namespace capacity
