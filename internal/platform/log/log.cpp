#include "internal/platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/platform/codec/duration.h"
#include "internal/platform/log/line_writer.h"

namespace morgenfeld::platform::log {
namespace {

std::atomic<int> minimum{static_cast<int>(Level::Info)};
// The test sink sees one line at a time.
std::mutex sinkMutex;
std::function<void(std::string_view)> sinkFunc;
std::atomic<bool> hasSink{false};

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return {-1, 1};
  int32_t r = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (c & 0x3F);
  }
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Non-ASCII code points that are spaces, controls, format characters or private use.
bool Printable(int32_t r) {
  if (r <= 0xA0) return false;
  if (r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  return r != 0x1680 && r != 0xFFFE && r != 0xFFFF;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0 || !Printable(r)) return true;
    i += len;
  }
  return false;
}

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += fmt::format("\\x{:02x}", b);
  }
}

// Appends `s` as a quoted string with escapes.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b < 0x20 || b == 0x7F) {
        AppendEscape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      AppendEscape(out, b);
    } else if (!Printable(r)) {
      out += r > 0xFFFF ? fmt::format("\\U{:08x}", r) : fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The local time to the second. Formatting is cached per thread for the current second, since
// localtime_r takes a process-wide lock.
std::string_view LocalTime() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    cachedSecond = now;
  }
  return text;
}

}  // namespace

Value::Value(const errors::Error& err)
    : Value(err ? Owned(err.Message(), true) : Owned("<nil>", false)) {}

Value::Value(std::chrono::nanoseconds d) : Value(Owned(codec::FormatDuration(d), false)) {}

Value::Value(const std::vector<std::string>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ' ';
    text += list[i];
  }
  text += "]";
  *this = Owned(std::move(text), true);
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  owns_ = other.owns_;
  quotable_ = other.quotable_;
  owned_ = other.owned_;
  text_ = owns_ ? std::string_view(owned_) : other.text_;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  owns_ = other.owns_;
  quotable_ = other.quotable_;
  owned_ = std::move(other.owned_);
  text_ = owns_ ? std::string_view(owned_) : other.text_;
  return *this;
}

Value Value::Owned(std::string text, bool quotable) {
  Value v;
  v.owned_ = std::move(text);
  v.text_ = v.owned_;
  v.owns_ = true;
  v.quotable_ = quotable;
  return v;
}

Value Value::Nil() { return Owned("<nil>", false); }

std::string QuoteIfNeeded(std::string_view text) {
  if (!NeedsQuoting(text)) return std::string(text);
  std::string out;
  AppendQuoted(out, text);
  return out;
}

namespace {

// A value past the cap: its first kMaxValueBytes, less the bytes of a character they would cut,
// and how many bytes were left out, quoted as one text.
void AppendCapped(std::string& out, std::string_view text) {
  size_t keep = kMaxValueBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) {
    --keep;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = kMaxValueBytes;
  std::string capped(text.substr(0, keep));
  capped += fmt::format("\u2026[truncated {} bytes]", text.size() - keep);
  AppendQuoted(out, capped);
}

void AppendValue(std::string& out, const Value& value) {
  const std::string_view text = value.text();
  if (text.size() > kMaxValueBytes) return AppendCapped(out, text);
  if (value.quotable() && NeedsQuoting(text)) return AppendQuoted(out, text);
  out.append(text);
}

void AppendLine(std::string& out, std::string_view localTime, Level level, std::string_view message,
                Attrs attrs) {
  out.append(localTime).append(" ").append(LevelName(level)).append(" ").append(message);
  for (const Attr& a : attrs) {
    out.append(" ").append(a.key).append("=");
    AppendValue(out, a.value);
  }
  out += '\n';
}

}  // namespace

std::string FormatLine(std::string_view localTime, Level level, std::string_view message,
                       Attrs attrs) {
  std::string line;
  line.reserve(64 + message.size());
  AppendLine(line, localTime, level, message, attrs);
  return line;
}

void SetLevel(Level level) { minimum.store(static_cast<int>(level)); }

bool Enabled(Level level) { return static_cast<int>(level) >= minimum.load(); }

namespace {

// Lines held back on this thread until FlushHeld, per stream.
struct Held {
  void (*schedule)(void* arg) = nullptr;
  void* arg = nullptr;
  std::string log;  // for standard error
  std::string out;  // for standard output
};
thread_local Held held;

// The line that says how many lines of `stream` the reader did not get.
std::string DroppedLine(uint64_t count, std::string_view stream) {
  if (!Enabled(Level::Warn)) return {};
  return FormatLine(LocalTime(), Level::Warn, "log lines dropped",
                    {{"count", count}, {"stream", stream}});
}

void Emit(std::string_view lines);

// The writers of both streams. Made at the first line and never destroyed, since any thread may
// write until the process has ended.
struct Writers {
  LineWriter err;
  LineWriter out;
};

Writers& TheWriters() {
  static Writers* writers = [] {
    auto* made = new Writers{
        LineWriter(STDERR_FILENO,
                   {.droppedLine = [](uint64_t n) { return DroppedLine(n, "stderr"); }}),
        // Standard output carries no log records: its count goes to standard error.
        LineWriter(STDOUT_FILENO, {.droppedLine =
                                       [](uint64_t n) {
                                         Emit(DroppedLine(n, "stdout"));
                                         return std::string();
                                       }}),
    };
    std::atexit([] { Drain(kExitDrain); });
    return made;
  }();
  return *writers;
}

// Hands whole log lines to the test's sink, line by line, or to standard error.
void Emit(std::string_view lines) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMutex);
    if (sinkFunc) {
      while (!lines.empty()) {
        const size_t end = lines.find('\n') + 1;
        sinkFunc(lines.substr(0, end));
        lines.remove_prefix(end);
      }
      return;
    }
  }
  TheWriters().err.Put(lines);
}

}  // namespace

void Write(Level level, std::string_view message, Attrs attrs) {
  if (!Enabled(level)) return;
  // A test's sink sees every line at once.
  if (held.schedule == nullptr || hasSink.load(std::memory_order_acquire)) {
    thread_local std::string line;
    line.clear();
    AppendLine(line, LocalTime(), level, message, attrs);
    return Emit(line);
  }
  if (held.log.empty() && held.out.empty()) held.schedule(held.arg);
  AppendLine(held.log, LocalTime(), level, message, attrs);
}

void WriteStdout(std::string_view line) {
  if (held.schedule == nullptr) return TheWriters().out.Put(line);
  if (held.log.empty() && held.out.empty()) held.schedule(held.arg);
  held.out += line;
}

void HoldLines(void (*schedule)(void* arg), void* arg) {
  FlushHeld();
  held.schedule = schedule;
  held.arg = arg;
}

void FlushHeld() {
  if (!held.out.empty()) {
    TheWriters().out.Put(held.out);
    held.out.clear();
  }
  if (!held.log.empty()) {
    Emit(held.log);
    held.log.clear();
  }
}

bool Drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Writers& writers = TheWriters();
  // Standard output first: its count of dropped lines goes to standard error.
  const bool out = writers.out.Drain(limit);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return writers.err.Drain(std::max(left, std::chrono::milliseconds(0))) && out;
}

void Debug(std::string_view message, Attrs attrs) { Write(Level::Debug, message, attrs); }
void Info(std::string_view message, Attrs attrs) { Write(Level::Info, message, attrs); }
void Warn(std::string_view message, Attrs attrs) { Write(Level::Warn, message, attrs); }
void Error(std::string_view message, Attrs attrs) { Write(Level::Error, message, attrs); }

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(sinkMutex);
  sinkFunc = std::move(sink);
  hasSink.store(static_cast<bool>(sinkFunc), std::memory_order_release);
}

}  // namespace morgenfeld::platform::log
