// Numbers the process exposes to a Prometheus scraper: counters and histograms that many threads
// update at once without sharing a cache line, and the page in the text exposition format
// (version 0.0.4) that a scrape reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morgenfeld::platform::metrics {

namespace detail {

// This thread's shard: threads are given the shards in turn on their first update, so that up
// to ShardCount() threads each have one of their own. Thread-safe.
size_t ThisShard();
// The number of shards every counter has: twice the cores rounded up to a power of two, at least
// 16 and at most 256. Fixed for the process's life.
size_t ShardCount();

// `words` counters per shard, each shard on cache lines of its own. Thread-safe.
class Shards {
 public:
  explicit Shards(size_t words);
  ~Shards();
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  // Word `i` of shard `shard`.
  std::atomic<uint64_t>& Word(size_t shard, size_t i) const {
    return lines_[shard * linesPerShard_ + i / kWordsPerLine].words[i % kWordsPerLine];
  }
  // Word `i` of the calling thread's shard.
  std::atomic<uint64_t>& Local(size_t i) const { return Word(ThisShard(), i); }
  // Word `i` summed over every shard.
  uint64_t Sum(size_t i) const;

 private:
  static constexpr size_t kWordsPerLine = 8;
  struct alignas(64) Line {
    std::atomic<uint64_t> words[kWordsPerLine];
  };

  size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace detail

// A count that only goes up. Add costs one uncontended atomic add on a cache line of the
// calling thread's own; Value sums the threads' parts, so it sees every Add that happened before
// it began. Thread-safe.
class Counter {
 public:
  Counter() : shards_(1) {}

  void Add(uint64_t n = 1) { shards_.Local(0).fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return shards_.Sum(0); }

 private:
  detail::Shards shards_;
};

// A fixed number of counters, each made on its first Add: for label sets that could be many but
// are few in use (a status code per route kind). Thread-safe; At never waits for a lock.
class CounterTable {
 public:
  explicit CounterTable(size_t size);
  ~CounterTable();
  CounterTable(const CounterTable&) = delete;
  CounterTable& operator=(const CounterTable&) = delete;

  size_t size() const { return size_; }
  // Counter `i` (below size()), made now when it is used for the first time.
  Counter& At(size_t i);
  // Calls `visit` with the index and value of every counter made so far, by ascending index.
  void ForEach(const std::function<void(size_t i, uint64_t value)>& visit) const;

 private:
  size_t size_;
  std::unique_ptr<std::atomic<Counter*>[]> slots_;
};

// Observations counted into buckets by upper bound, with their sum. Observe costs a search of the
// bounds and two uncontended atomic updates on the calling thread's own cache lines. Thread-safe.
class Histogram {
 public:
  // What Read returns: per bucket the number of observations at most its bound (cumulative),
  // the +Inf bucket last, which equals `count`.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // bounds.size() + 1 entries
    uint64_t count = 0;
    double sum = 0;
  };

  // `bounds` are the finite upper bounds, strictly ascending; std::invalid_argument otherwise.
  explicit Histogram(std::vector<double> bounds);

  // Counts `value` into the first bucket whose bound is at least `value` (NaN into +Inf only).
  void Observe(double value);
  // The counts and sum so far; an Observe running meanwhile may be seen in part.
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  // Per shard: one word per bucket (+Inf last), then the bits of the sum as a double.
  detail::Shards shards_;
};

// What a family holds. Counters only go up; a gauge is a value that may go either way.
enum class Type { Counter, Gauge, Histogram };

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::initializer_list<Label>;

// The media type of the page Registry::Write makes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The samples of one family while its collect function writes them onto the page.
class Family {
 public:
  // One sample of a counter or gauge family: "NAME{LABELS} VALUE". A histogram family throws
  // std::logic_error.
  void Add(Labels labels, double value);
  // The series of a histogram family: a "NAME_bucket" line per bucket with its "le" label after
  // `labels` (cumulative, "+Inf" last), then "NAME_sum" and "NAME_count". Another family throws
  // std::logic_error.
  void Add(Labels labels, const Histogram::Snapshot& histogram);

 private:
  friend class Registry;
  Family(std::string& page, std::string_view name, Type type)
      : page_(page), name_(name), type_(type) {}
  void Sample(std::string_view suffix, Labels labels, const Label* extra, double value);

  std::string& page_;
  std::string_view name_;
  Type type_;
};

// The families of a page, each with the function that writes its samples at scrape time: numbers
// kept elsewhere (in a lower layer, say) are read there and then, not copied along. Filled at
// start-up; Write may then be called from many threads as far as the collect functions allow.
class Registry {
 public:
  // Adds a family. `name` and `help` are written as they are (`help` escaped); `name` must be a
  // valid metric name. Families are written in the order they were added.
  void Add(std::string name, std::string help, Type type, std::function<void(Family&)> collect);
  // The page: for every family "# HELP", "# TYPE" and the samples its collect function adds.
  std::string Write() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    Type type;
    std::function<void(Family&)> collect;
  };
  std::vector<Entry> families_;
};

// A label value as the text format writes it between its quotes: backslash, double quote and
// line feed escaped as \\, \" and \n.
std::string EscapeLabelValue(std::string_view value);
// A HELP text as the text format writes it: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: "+Inf", "-Inf", "NaN", or the shortest decimal that reads back as `value`
// (integers without a fraction).
std::string FormatValue(double value);

}  // namespace morgenfeld::platform::metrics
