#include <string_view>

#include "internal/components/frontmatter/fields.h"
#include "internal/components/frontmatter/frontmatter.h"

namespace morgenfeld::frontmatter {
namespace {

namespace errors = platform::errors;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The line at `pos` without its line ending, and where the next one starts.
struct Line {
  std::string_view text;
  std::size_t next;
};

Line LineAt(std::string_view text, std::size_t pos) {
  std::size_t end = text.find('\n', pos);
  std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // Editors leave carriage returns and trailing blanks that nobody sees.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return {line, next};
}

}  // namespace

Document Split(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Document doc;
  doc.body = text;
  const Line open = LineAt(text, 0);
  if (open.text != "---") return doc;
  for (std::size_t pos = open.next; pos < text.size();) {
    const Line line = LineAt(text, pos);
    if (line.text == "---" || line.text == "...") {
      doc.body = text.substr(line.next);
      const std::string_view yaml = text.substr(open.next, pos - open.next);
      if (yaml.size() > kMaxBytes) {
        doc.err = errors::New(errors::Code::kInvalidInput, "front matter larger than 64 KiB");
      } else {
        doc.err = Parse(yaml, doc.fields);
      }
      return doc;
    }
    pos = line.next;
  }
  // Without a closing line the "---" is the Markdown's own: a thematic break.
  return doc;
}

bool Published(const Fields& fields, const platform::codec::Time& now) {
  if (fields.draft.value_or(false)) return false;
  if (fields.publishDate && fields.publishDate->After(now)) return false;
  if (fields.expiryDate && !fields.expiryDate->After(now)) return false;
  return true;
}

}  // namespace morgenfeld::frontmatter
