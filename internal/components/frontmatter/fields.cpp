/*
 * Loads a YAML block with yaml-cpp and copies the keys it knows into Fields. Parse checks that the
 * root is a mapping, then Read takes each key through Scalar, with dates going on to ParseDate. A
 * missing or unconvertible value leaves its own field unset and is no error.
 */
#include "internal/components/frontmatter/fields.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morgenfeld::frontmatter {
namespace {

namespace codec = platform::codec;
namespace errors = platform::errors;

// The digits of `text` as a number, or nullopt when it holds anything else.
std::optional<int> Digits(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit but accepts a minus, so "1x" fails on
  // the end pointer and "-1" on its first character. The empty() test must stay ahead of text[0].
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '-' ||
      text[0] == '+') {
    return std::nullopt;
  }
  return value;
}

// "YYYY-MM-DD" as midnight UTC.
std::optional<codec::Time> ParseDay(std::string_view text) {
  // The fixed length also keeps the substr calls below in range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = Digits(text.substr(0, 4));
  auto m = Digits(text.substr(5, 2));
  auto d = Digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(*y),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Rejects days the calendar lacks, such as 2023-02-30.
  if (!day.ok()) return std::nullopt;
  codec::Time t;
  // Whole days since 1970-01-01 times 86400: "1970-01-02" gives 86400, and earlier days come out
  // negative.
  t.seconds = std::chrono::sys_days(day).time_since_epoch().count() * int64_t{86400};
  return t;
}

std::optional<codec::Time> ParseDate(const std::string& text) {
  if (auto day = ParseDay(text)) return day;
  auto [t, err] = codec::ParseRFC3339(text);
  if (err) return std::nullopt;
  return t;
}

// The value of a scalar `node` as T, or nullopt for a missing node, another kind of node or a
// value that does not convert.
template <class T>
std::optional<T> Scalar(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  T value;
  // decode returns false where as<T>() would throw, so one bad value costs its field and not the
  // whole block.
  if (!YAML::convert<T>::decode(node, value)) return std::nullopt;
  return value;
}

std::optional<codec::Time> Date(const YAML::Node& node) {
  auto text = Scalar<std::string>(node);
  return text ? ParseDate(*text) : std::nullopt;
}

// The const root matters: looking up an absent key gives an undefined node and adds nothing to the
// map.
void Read(const YAML::Node& root, Fields& f) {
  f.title = Scalar<std::string>(root["title"]);
  f.description = Scalar<std::string>(root["description"]);
  f.date = Date(root["date"]);
  f.lastmod = Date(root["lastmod"]);
  f.publishDate = Date(root["publishDate"]);
  f.expiryDate = Date(root["expiryDate"]);
  f.draft = Scalar<bool>(root["draft"]);
  f.weight = Scalar<int64_t>(root["weight"]);
  f.cover = Scalar<std::string>(root["cover"]);
  f.toc = Scalar<bool>(root["toc"]);
  // A single text in place of a list is ignored.
  if (const YAML::Node aliases = root["aliases"]; aliases.IsDefined() && aliases.IsSequence()) {
    for (const YAML::Node& alias : aliases) {
      if (auto text = Scalar<std::string>(alias)) f.aliases.push_back(std::move(*text));
    }
  }
}

}  // namespace

errors::Error Parse(std::string_view yaml, Fields& fields) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    // An empty block says nothing, which is no error.
    if (root.IsNull()) return {};
    if (!root.IsMap())
      return errors::New(errors::Code::kInvalidInput, "front matter is no mapping");
    Read(root, fields);
    return {};
  } catch (const YAML::Exception& e) {
    // The exception may come after some fields were set, so they are all cleared.
    fields = Fields();
    return errors::New(errors::Code::kInvalidInput, std::string("front matter: ") + e.what());
  }
}

}  // namespace morgenfeld::frontmatter
