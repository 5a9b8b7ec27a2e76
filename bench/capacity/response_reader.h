// Reads HTTP/1.x responses from the bytes of one client connection, one after another: the
// status line, the fields that say where the body ends, and the body by Content-Length, by
// chunked transfer coding (with chunk extensions and trailer fields) or up to the close. 1xx
// answers are skipped; 204, 304 and 1xx carry no body. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace capacity {

class ResponseReader {
 public:
  enum class Step { More, Done, Bad };

  // Takes the bytes read; Done when they complete a response (status() and close() tell about
  // it), Bad when they cannot be one.
  Step Feed(const char* data, size_t n) {
    in_.append(data, n);
    Step step = Parse();
    in_.erase(0, pos_);
    pos_ = 0;
    return step;
  }
  // The connection has ended: Done when that ends a body read up to the close.
  Step End() {
    if (state_ != State::UntilClose) return Step::Bad;
    state_ = State::Head;
    return Step::Done;
  }
  bool Idle() const { return state_ == State::Head && in_.empty(); }
  int status() const { return status_; }
  bool close() const { return close_; }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };
  static constexpr size_t kLongestHead = 64 * 1024;

  // The bytes from in_[pos_] on, as far as they go: the step they reach.
  Step Parse();
  // The status line and the fields that say how the body ends; sets the next state.
  bool ReadHead(std::string_view head);

  std::string in_;
  size_t pos_ = 0;
  State state_ = State::Head;
  unsigned long long left_ = 0;
  int status_ = 0;
  bool close_ = false;
};

}  // namespace capacity
