// The process-wide structured logger. One call writes one whole line to standard error:
//   2026/12/20 22:47:43 INFO request method=GET path=/ duration=1.2ms
// A reader that takes no lines never holds a caller up: lines then wait in a bounded queue that
// a thread of its own writes, and are dropped and counted once it is full (LineWriter).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace morgenfeld::platform::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// The most bytes of one attribute value that a line holds, so that one request with a long path
// cannot write a megabyte.
inline constexpr size_t kMaxValueBytes = 1024;

// One attribute value, already written as text. Texts are quoted when they are empty or hold a
// space, a double quote, "=" or a non-printable character; errors are their text (an empty error
// is <nil>); durations use the duration notation; numbers and booleans are written bare. A value
// made from a text refers to it, so that a line costs no copy of it: the text must outlive the
// value (as the arguments of one log call do). Every other value holds its own text. A line
// keeps the first kMaxValueBytes of a longer value, cut at a character boundary, and says how
// many bytes it left out: path="/aaa…[truncated 1048576 bytes]".
class Value {
 public:
  Value(std::string_view text) : text_(text), quotable_(true) {}
  Value(const std::string& text) : text_(text), quotable_(true) {}
  Value(const char* text) : text_(text), quotable_(true) {}
  Value(const errors::Error& err);
  Value(std::chrono::nanoseconds d);
  Value(bool b) : text_(b ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) : Value(Owned(std::to_string(n), false)) {}
  // A list of texts, written [a b c] and quoted as one text.
  Value(const std::vector<std::string>& list);

  Value(const Value& other) { *this = other; }
  Value(Value&& other) noexcept { *this = std::move(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  // A value that holds `text` and quotes it by the text rules (for records shown as {A:x B:y}).
  static Value Text(std::string text) { return Owned(std::move(text), true); }
  // The <nil> value, for an attribute that holds nothing.
  static Value Nil();

  std::string_view text() const { return text_; }
  bool quotable() const { return quotable_; }

 private:
  Value() = default;
  static Value Owned(std::string text, bool quotable);

  std::string owned_;
  std::string_view text_;  // into owned_ when owns_, otherwise the caller's text
  bool owns_ = false;
  bool quotable_ = false;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Sets the minimum level that is written; lines below it are dropped. Default: Info.
void SetLevel(Level level);
// Whether a line of `level` would be written.
bool Enabled(Level level);

// Write one line at the level. Never waits for the reader of standard error: see LineWriter for
// when a line is queued or dropped. Safe from many threads; lines never interleave.
void Debug(std::string_view message, Attrs attrs = {});
void Info(std::string_view message, Attrs attrs = {});
void Warn(std::string_view message, Attrs attrs = {});
void Error(std::string_view message, Attrs attrs = {});
void Write(Level level, std::string_view message, Attrs attrs);

// Holds the lines this thread writes from now on, instead of writing each at once, until
// FlushHeld; `schedule(arg)` is called when a first line is held, so that the caller can arrange
// for the flush (an event loop posts it, say). A null `schedule` writes lines at once again,
// after flushing what is held. Lines stay whole and in order. For the calling thread only.
void HoldLines(void (*schedule)(void* arg), void* arg);
// Hands the lines this thread holds to standard error and standard output together, one
// LineWriter::Put for each.
void FlushHeld();
// Writes `line` (text ending in a line feed, not a log record) to standard output whole, as log
// lines go to standard error (dropped lines are counted on standard error); on a thread that
// holds lines it is held and written with them. Safe from many threads.
void WriteStdout(std::string_view line);
// Waits until the lines handed over so far have gone out to standard error and standard output
// (or were dropped), for at most `limit`; false when a reader took too long. For an orderly
// exit; lines a thread still holds are not included. An exit through exit(3) waits up to
// kExitDrain by itself. Safe from many threads.
bool Drain(std::chrono::milliseconds limit);
// How long an exit waits for the last lines: a reader that takes lines takes them at once, and
// one that takes none must not hold the exit up.
inline constexpr std::chrono::milliseconds kExitDrain{500};

// The line (with its final line feed) for the given local time text ("2006/01/02 15:04:05").
std::string FormatLine(std::string_view localTime, Level level, std::string_view message,
                       Attrs attrs);

// `text` quoted when the text rules ask for it, otherwise unchanged.
std::string QuoteIfNeeded(std::string_view text);

// Sends lines to `sink` instead of standard error (tests), each at once on the thread that
// writes it, also on a thread that holds lines; an empty function restores stderr.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace morgenfeld::platform::log
