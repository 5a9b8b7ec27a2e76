/*
 * Checks the metrics library from single values up to the text page that Registry::Write produces.
 * A family is registered with a callback, which runs when Write is called and adds the samples of
 * that moment, so the counters and histograms it captures by reference must outlive the Write. The
 * text tests compare the whole page, which pins the order of families, samples and labels as well
 * as the escaping. The concurrency test starts its threads through OnThreads and reads the totals
 * after they have been joined, when the sums must be exact.
 */
#include "internal/platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace metrics = morgenfeld::platform::metrics;

// Runs `body(t)` on `threads` threads at once, released together.
void OnThreads(int threads, const std::function<void(int t)>& body) {
  // Holds back the threads already started until the last one exists. Without it the first could
  // be done before the others begin, and the adds would hardly overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it; `go` and `body` may be references, as
    // both outlive the joins below.
    pool.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  for (auto& th : pool) th.join();
}

TEST(MetricsText, FamiliesWithEscapedLabelsAndHelp) {
  metrics::Counter served;
  served.Add(3);
  served.Add();
  metrics::Registry registry;
  registry.Add("demo_requests_total", "Requests by path \\ and\nkind.", metrics::Type::Counter,
               [&](metrics::Family& f) {
                 // The value is 3 + 1 = 4. The path holds one backslash, which comes out doubled;
                 // the quotes gain a backslash, and the newline becomes a backslash and an n.
                 f.Add({{"path", "/a\\b"}, {"kind", "say \"hi\"\n"}}, double(served.Value()));
                 f.Add({{"path", "/"}, {"kind", "home"}}, 0);
               });
  registry.Add("demo_open", "Open now.", metrics::Type::Gauge,
               [](metrics::Family& f) { f.Add({}, 2.5); });
  // A family without samples still writes its HELP and TYPE lines.
  registry.Add("demo_empty", "Nothing yet.", metrics::Type::Counter, [](metrics::Family&) {});
  EXPECT_EQ(registry.Write(),
            "# HELP demo_requests_total Requests by path \\\\ and\\nkind.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{path=\"/a\\\\b\",kind=\"say \\\"hi\\\"\\n\"} 4\n"
            "demo_requests_total{path=\"/\",kind=\"home\"} 0\n"
            "# HELP demo_open Open now.\n"
            "# TYPE demo_open gauge\n"
            "demo_open 2.5\n"
            "# HELP demo_empty Nothing yet.\n"
            "# TYPE demo_empty counter\n");
}

TEST(MetricsText, Values) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {12345678, "12345678"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {1e-05, "1e-05"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics::FormatValue(c.value), c.want) << c.want;
  // A label value stands in quotes, so the quote is escaped along with backslash and newline,
  // while the tab passes unchanged. Help text has no quotes around it and keeps its own as they
  // are.
  EXPECT_EQ(metrics::EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
  EXPECT_EQ(metrics::EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
}

TEST(MetricsHistogram, CumulativeBucketsSumAndCount) {
  metrics::Histogram h({0.5, 1, 2.5});
  for (double v : {0.1, 0.5, 0.7, 1.0, 3.0, 100.0}) h.Observe(v);
  metrics::Histogram::Snapshot s = h.Read();
  // A bound belongs to its bucket: 0.1 and 0.5 give 2, then 0.7 and 1.0 make 4. Nothing lies above
  // 1 and up to 2.5, so the count stays 4, and 3.0 and 100.0 appear only in the last bucket, which
  // has no bound.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 4, 6}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_DOUBLE_EQ(s.sum, 105.3);

  metrics::Registry registry;
  registry.Add("demo_seconds", "Time taken.", metrics::Type::Histogram, [&](metrics::Family& f) {
    f.Add({{"kind", "page"}}, h.Read());
  });
  EXPECT_EQ(registry.Write(),
            "# HELP demo_seconds Time taken.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{kind=\"page\",le=\"0.5\"} 2\n"
            "demo_seconds_bucket{kind=\"page\",le=\"1\"} 4\n"
            "demo_seconds_bucket{kind=\"page\",le=\"2.5\"} 4\n"
            "demo_seconds_bucket{kind=\"page\",le=\"+Inf\"} 6\n"
            "demo_seconds_sum{kind=\"page\"} 105.3\n"
            "demo_seconds_count{kind=\"page\"} 6\n");
}

TEST(MetricsHistogram, EmptyAndUnlabelled) {
  metrics::Histogram h({1});
  metrics::Registry registry;
  registry.Add("demo_seconds", "Time.", metrics::Type::Histogram,
               [&](metrics::Family& f) { f.Add({}, h.Read()); });
  EXPECT_EQ(registry.Write(),
            "# HELP demo_seconds Time.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{le=\"1\"} 0\n"
            "demo_seconds_bucket{le=\"+Inf\"} 0\n"
            "demo_seconds_sum 0\n"
            "demo_seconds_count 0\n");
  // NaN is not below or equal to any bound, so it counts only in the +Inf bucket.
  h.Observe(std::nan(""));
  EXPECT_EQ(h.Read().cumulative, (std::vector<uint64_t>{0, 1}));
}

TEST(MetricsHistogram, RefusesBoundsThatAreNotAscending) {
  EXPECT_THROW(metrics::Histogram({1, 1}), std::invalid_argument);
  EXPECT_THROW(metrics::Histogram({2, 1}), std::invalid_argument);
  // Ascending, yet refused: the histogram adds the +Inf bucket itself. No bounds at all are fine
  // and leave just that bucket.
  EXPECT_THROW(metrics::Histogram({1, std::numeric_limits<double>::infinity()}),
               std::invalid_argument);
  EXPECT_NO_THROW(metrics::Histogram({}));
}

TEST(MetricsText, SamplesMustFitTheFamilyType) {
  metrics::Histogram h({1});
  metrics::Registry counter;
  counter.Add("c_total", "c", metrics::Type::Counter,
              [&](metrics::Family& f) { f.Add({}, h.Read()); });
  // The mismatch shows when Write runs the callback, not when the family is registered.
  EXPECT_THROW(counter.Write(), std::logic_error);
  metrics::Registry histogram;
  histogram.Add("h", "h", metrics::Type::Histogram, [](metrics::Family& f) { f.Add({}, 1); });
  EXPECT_THROW(histogram.Write(), std::logic_error);
}

// More threads than shards as well as fewer: every add is counted exactly once.
TEST(MetricsConcurrency, ManyThreadsAddingAtOnceSumExactly) {
  for (int threads : {16, int(metrics::detail::ShardCount()) + 7}) {
    SCOPED_TRACE(threads);
    constexpr int kAdds = 20000;
    metrics::Counter counter;
    metrics::Histogram histogram({1, 2, 3});
    metrics::CounterTable table(8);
    OnThreads(threads, [&](int) {
      for (int i = 0; i < kAdds; ++i) {
        counter.Add();
        // `kAdds` is a multiple of 4, so 0, 1, 2 and 3 come equally often. With bounds 1, 2 and 3
        // that makes one half, three quarters and all of the total, and +Inf adds nothing.
        histogram.Observe(double(i % 4));
        table.At(size_t(i % 3) * 2).Add(2);
      }
    });
    const uint64_t total = uint64_t(threads) * kAdds;
    EXPECT_EQ(counter.Value(), total);
    metrics::Histogram::Snapshot s = histogram.Read();
    EXPECT_EQ(s.count, total);
    EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{total / 2, total * 3 / 4, total, total}));
    // Exact comparison works because small whole numbers add up in a double without rounding: 16
    // threads give 16 * 5000 * 6 = 480000.
    EXPECT_EQ(s.sum, double(threads) * (kAdds / 4) * (0 + 1 + 2 + 3));
    std::vector<std::pair<size_t, uint64_t>> want;
    for (size_t k = 0; k < 3; ++k) {
      uint64_t adds = 0;
      // 20000 is not a multiple of 3: remainders 0 and 1 come 6667 times, 2 comes 6666 times.
      // Entries 0, 2 and 4 are used, and ForEach must give just these, in ascending order.
      for (int i = 0; i < kAdds; ++i) adds += size_t(i % 3) == k ? 1 : 0;
      want.emplace_back(k * 2, uint64_t(threads) * adds * 2);
    }
    std::vector<std::pair<size_t, uint64_t>> made;
    table.ForEach([&](size_t i, uint64_t v) { made.emplace_back(i, v); });
    EXPECT_EQ(made, want);
  }
}

}  // namespace
