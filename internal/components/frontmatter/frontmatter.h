// The front matter of a content file: a YAML block at its very top that names the page's title,
// dates and publishing rules, split from the Markdown body that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/codec/time.h"
#include "internal/platform/errors/errors.h"

namespace morgenfeld::frontmatter {

// The most bytes a block may hold between its fences; a larger one is an error.
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// The keys a block may set; each is unset when the block lacks it or gives it a value of the
// wrong type. Dates are RFC 3339 or "YYYY-MM-DD" (midnight UTC).
struct Fields {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<platform::codec::Time> date;
  std::optional<platform::codec::Time> lastmod;
  std::optional<platform::codec::Time> publishDate;
  std::optional<platform::codec::Time> expiryDate;
  std::optional<bool> draft;
  // Site addresses ("/de/alter-name") that lead to the page; entries that are no text are left
  // out.
  std::vector<std::string> aliases;
  std::optional<int64_t> weight;
  // The file name of an image in the page's folder.
  std::optional<std::string> cover;
  std::optional<bool> toc;
};

// A content file split in two.
struct Document {
  Fields fields;
  // The Markdown after the block (all of the text, but a leading byte order mark, without one).
  std::string_view body;
  // Set when a block was found but cannot be used (not YAML, not a mapping, larger than
  // kMaxBytes); the fields are empty then, and the block is still left out of the body.
  platform::errors::Error err;
};

// Splits `text`, which must outlive the result's body. A block starts only on the first line
// (after an optional UTF-8 byte order mark) with "---" and ends at the next line "---" or "...";
// without such a closing line there is no block. Never fails; thread-safe.
Document Split(std::string_view text);

// Whether a page with `fields` is published at `now`: not a draft, its publishDate not after
// `now`, its expiryDate after `now`. Thread-safe.
bool Published(const Fields& fields, const platform::codec::Time& now);

}  // namespace morgenfeld::frontmatter
