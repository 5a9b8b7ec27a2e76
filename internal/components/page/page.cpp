#include <re2/re2.h>

#include <array>
#include <charconv>
#include <string_view>

#include "internal/components/images/images.h"
#include "internal/components/page/frontmatter.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::page {
namespace {

namespace errors = platform::errors;
namespace mlog = platform::log;
using filesystem::FileInfo;

re2::RE2::Options TitleOptions() {
  // Latin-1 lets "." take every byte but the line feed, so a title that is not valid UTF-8 is
  // still found and comes back byte for byte.
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

// Compiled when the process starts; RE2 objects are safe for concurrent matching.
const re2::RE2 titleRGX(R"((?m)^#\s+(.+)$)", TitleOptions());

// The bytes \s stands for in RE2.
bool IsPerlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The title group of the first title line, or false. Only the whole match is asked of RE2, which
// its automaton finds alone, several times faster than it extracts a group; the group is the
// rest of the match after the "#" and the greedy run of \s, which leaves ".+" one byte at least.
bool FindTitle(std::string_view text, std::string& title) {
  re2::StringPiece match;
  if (!titleRGX.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                      re2::RE2::UNANCHORED, &match, 1)) {
    return false;
  }
  size_t start = 1;
  while (start + 1 < match.size() && IsPerlSpace(match[start])) ++start;
  title.assign(match.data() + start, match.size() - start);
  return true;
}

// {name:N size:S contentType:T path:P}, written out by hand: two of these go into every page
// folder's log line, where a format string cost more than the rest of the line.
mlog::Value Describe(const FileInfo* file) {
  if (file == nullptr) return mlog::Value::Nil();
  const std::string name = file->Name();
  const std::string contentType = file->ContentType();
  const std::string path = file->Path();
  std::array<char, 24> size;
  char* sizeEnd = std::to_chars(size.data(), size.data() + size.size(), file->Size()).ptr;
  std::string text;
  text.reserve(40 + name.size() + contentType.size() + path.size());
  text.append("{name:").append(name).append(" size:").append(size.data(), sizeEnd);
  text.append(" contentType:").append(contentType).append(" path:").append(path).append("}");
  return mlog::Value::Text(std::move(text));
}

// How many "."-separated parts `name` has, and the second and last of them.
struct NameParts {
  size_t count = 0;
  std::string_view second;
  std::string_view last;
};

NameParts Split(std::string_view name) {
  NameParts parts;
  while (true) {
    size_t dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    if (++parts.count == 2) parts.second = part;
    parts.last = part;
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

LanguageSet LanguageSet::All() {
  LanguageSet set;
  set.AddAll();
  return set;
}

bool LanguageSet::Has(std::string_view code) const {
  if (all_) return true;
  for (std::string_view rest = codes_; !rest.empty();) {
    const size_t dot = rest.find('.');
    if (rest.substr(0, dot) == code) return true;
    rest.remove_prefix(dot + 1);
  }
  return false;
}

void LanguageSet::Add(std::string_view code) {
  if (Has(code)) return;
  codes_.append(code).push_back('.');
}

std::pair<PageHeader, Error> Service::getPageHeaders(const platform::context::Context& ctx,
                                                     const std::string& uid) const {
  auto [files, err] = chooseFiles(translate::Language(ctx), uid);
  if (err) return {{}, err};
  return readHeader(uid, files);
}

Result<Service::pageFiles> Service::chooseFiles(const std::string& language, const std::string& uid,
                                                LanguageSet* languages) const {
  auto [entries, err] = fs->ReadDir(uid);
  if (err) return filesystem::IsNotFound(err) ? ErrNotFound : err;

  pageFiles files;
  for (const auto& entry : entries) {
    auto file = std::dynamic_pointer_cast<const FileInfo>(entry);
    if (file == nullptr) continue;
    const std::string name = file->Name();
    const bool image = std::string_view(file->ContentType()).starts_with("image/");
    if (image && !(skipHiddenCovers && IsDraft(name))) {
      files.cover = file;
      files.images.push_back(file);
    }
    NameParts parts = Split(name);
    if (parts.last != "md") continue;
    if (parts.count == 2) {
      files.languages.AddAll();
      if (files.content == nullptr) files.content = file;
    }
    if (parts.count == 3) {
      files.languages.Add(parts.second);
      if (parts.second == language) files.content = file;
    }
  }
  mlog::Debug("loaded page infos",
              {{"cover", Describe(files.cover.get())}, {"content", Describe(files.content.get())}});
  if (files.content == nullptr) {
    if (languages != nullptr) *languages = std::move(files.languages);
    return ErrNoContent;
  }
  return files;
}

std::pair<PageHeader, Error> Service::readHeader(const std::string& uid, const pageFiles& files,
                                                 headerExtra* extra) const {
  auto [text, readErr] = fs->Read(files.content->Path());
  if (readErr) return {{}, readErr};

  std::string title;
  std::shared_ptr<const FileInfo> cover = files.cover;
  if (now) {
    const frontmatter::Document doc = readFrontMatter(*reported, *files.content, text);
    const platform::codec::Time at = now();
    if (extra != nullptr) extra->nextChange = NextChange(doc.fields, at);
    if (!published(doc.fields, at)) return {{}, ErrUnpublished};
    if (doc.fields.title) {
      title = *doc.fields.title;
    } else if (!FindTitle(doc.body, title)) {
      title = uid;
    }
    cover = CoverOf(files.images, files.cover, doc.fields);
    if (extra != nullptr) {
      if (doc.fields.weight.value_or(0) != 0) extra->weight = doc.fields.weight;
      extra->aliases = doc.fields.aliases;
    }
  } else if (!FindTitle(text, title)) {
    return {
        {},
        errors::Wrap(ErrMalFormedInput.Message() + ": no matches for title", ErrMalFormedInput)};
  }
  PageHeader header{uid, std::move(title), "", files.languages};
  if (cover != nullptr) {
    auto [coverUID, uidErr] = images::UIDFromPath(cover->Path());
    header.CoverImageUID = std::move(coverUID);
    if (uidErr) return {std::move(header), uidErr};
  }
  return {std::move(header), Error()};
}

}  // namespace morgenfeld::page
