/*
 * Renders registered metrics as one page in the Prometheus text format. Registry::Write goes
 * through the families in the order they were added, writes each one's HELP and TYPE lines, then
 * runs its collect callback with a Family that appends to the same page. Both forms of Family::Add
 * check the family's type and pass their values to Sample, which writes one line per value.
 */
#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::platform::metrics {

namespace {

std::string_view typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  // Reached only by a value that matches no case above.
  return "untyped";
}

// `text` with backslash and line feed escaped, and the double quote too when `quote` is set.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      // A raw line feed would end the sample or HELP line early.
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// Only the value is escaped; the name goes out as given.
void appendLabel(std::string& out, const Label& label, bool first) {
  if (!first) out.push_back(',');
  out.append(label.name).append("=\"");
  appendEscaped(out, label.value, true);
  out.push_back('"');
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  appendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  appendEscaped(out, help, false);
  return out;
}

std::string FormatValue(double value) {
  // fmt would spell these in lower case, as nan and inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// `extra` comes after the family's own labels: suffix _bucket, label code="200" and extra le="0.5"
// give _bucket{code="200",le="0.5"} after the name.
void Family::Sample(std::string_view suffix, Labels labels, const Label* extra, double value) {
  page_.append(name_).append(suffix);
  if (labels.size() > 0 || extra != nullptr) {
    page_.push_back('{');
    bool first = true;
    for (const Label& label : labels) {
      appendLabel(page_, label, first);
      first = false;
    }
    if (extra != nullptr) appendLabel(page_, *extra, first);
    page_.push_back('}');
  }
  page_.push_back(' ');
  page_.append(FormatValue(value));
  page_.push_back('\n');
}

void Family::Add(Labels labels, double value) {
  if (type_ == Type::Histogram) {
    throw std::logic_error("a histogram family takes histogram samples only");
  }
  Sample({}, labels, nullptr, value);
}

void Family::Add(Labels labels, const Histogram::Snapshot& histogram) {
  if (type_ != Type::Histogram) throw std::logic_error("only a histogram family takes histograms");
  // With bounds 0.1 and 0.5 and three counts, le is 0.1, 0.5, then +Inf. The counts are already
  // cumulative, so nothing is summed here.
  for (size_t b = 0; b < histogram.cumulative.size(); ++b) {
    const std::string le =
        b < histogram.bounds.size() ? FormatValue(histogram.bounds[b]) : std::string("+Inf");
    const Label bound{"le", le};
    Sample("_bucket", labels, &bound, double(histogram.cumulative[b]));
  }
  Sample("_sum", labels, nullptr, histogram.sum);
  Sample("_count", labels, nullptr, double(histogram.count));
}

void Registry::Add(std::string name, std::string help, Type type,
                   std::function<void(Family&)> collect) {
  // Help is escaped once, here, so Write must not escape it again.
  families_.push_back({std::move(name), EscapeHelp(help), type, std::move(collect)});
}

std::string Registry::Write() const {
  std::string page;
  for (const Entry& e : families_) {
    fmt::format_to(std::back_inserter(page), "# HELP {} {}\n# TYPE {} {}\n", e.name, e.help, e.name,
                   typeName(e.type));
    Family family(page, e.name, e.type);
    // Runs anew on every Write; an exception from it leaves Write without a page.
    e.collect(family);
  }
  return page;
}

}  // namespace morgenfeld::platform::metrics
