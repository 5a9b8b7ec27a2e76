#include "internal/components/markdown/references.h"

#include <optional>
#include <vector>

#include "internal/components/naming/naming.h"
#include "internal/platform/html/html.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::markdown {

namespace {

namespace html = platform::html;

using Segments = std::vector<std::string>;

using platform::strings::ToLower;

// The scheme of `url` in lower case, or nothing when it has none: the text before the first ":"
// counts as a scheme when it holds no "/", the same rule SanitizeURL applies.
std::optional<std::string> schemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return std::nullopt;
  std::string out;
  for (char c : scheme) out.push_back(ToLower(c));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One path segment with its percent escapes decoded (a malformed escape stays as written), or
// nothing when the decoded name could not be a store name: a slash, a backslash or a control
// character inside it.
std::optional<std::string> decodeSegment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The decoded segments of `path` split at "/", empty ones left out, or nothing when one of them
// is no possible store name.
std::optional<Segments> splitPath(std::string_view path) {
  Segments out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      std::optional<std::string> seg = decodeSegment(path.substr(start, slash - start));
      if (!seg) return std::nullopt;
      out.push_back(std::move(*seg));
    }
    start = slash + 1;
  }
  return out;
}

// `base` with the segments of `rel` applied: "." stays, ".." goes up one folder. Nothing when a
// ".." would climb above the store's root.
std::optional<Segments> resolve(Segments base, const Segments& rel) {
  for (const std::string& seg : rel) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.push_back(seg);
  }
  return base;
}

// Whether a name reads as a file name: a dot inside it, neither first nor last ("doc.pdf").
bool looksLikeFile(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

// Whether the path names a folder by its form: it ends in "/", "." or "..".
bool endsAsFolder(std::string_view path) {
  if (path.empty() || path.back() == '/') return true;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// `url` split at its first "?" or "#" into the path and the rest.
std::pair<std::string_view, std::string_view> splitSuffix(std::string_view url) {
  const std::size_t cut = std::min(url.find('?'), url.find('#'));
  if (cut == std::string_view::npos) return {url, {}};
  return {url.substr(0, cut), url.substr(cut)};
}

LinkTarget link(LinkTarget::Kind kind) { return {kind, {}, {}}; }
ImageTarget image(ImageTarget::Kind kind) { return {kind, {}}; }

// The page `name`, or no link when it is a draft: a published page does not give a draft away.
LinkTarget page(std::string name, std::string_view suffix) {
  if (naming::IsDraft(name)) return link(LinkTarget::Kind::kDrop);
  return {LinkTarget::Kind::kPage, std::move(name), std::string(suffix)};
}

// A single name, apart from "./" in front and "/" behind ("andere", "./andere/"), that is no
// file name: the name of a sibling page folder.
std::optional<std::string> siblingPage(const Segments& rel, std::string_view path) {
  std::optional<std::string> name;
  for (const std::string& seg : rel) {
    if (seg == ".") continue;
    if (seg == ".." || name) return std::nullopt;
    name = seg;
  }
  if (!name || (looksLikeFile(*name) && !endsAsFolder(path))) return std::nullopt;
  return name;
}

}  // namespace

LinkTarget ResolveLink(std::string_view url, std::string_view folder) {
  if (url.empty() || url.front() == '#' || url.front() == '?') return link(LinkTarget::Kind::kKeep);
  if (html::SanitizeURL(url) == html::InvalidURL) return link(LinkTarget::Kind::kInert);
  if (schemeOf(url) || url.starts_with("//")) return link(LinkTarget::Kind::kKeep);

  const auto [path, suffix] = splitSuffix(url);
  const bool fromRoot = path.starts_with('/');
  const std::optional<Segments> rel = splitPath(path);
  const std::optional<Segments> base = splitPath(folder);
  if (!rel || !base) return link(LinkTarget::Kind::kDrop);
  if (!fromRoot) {
    if (std::optional<std::string> name = siblingPage(*rel, path)) return page(*name, suffix);
  }
  const std::optional<Segments> target = resolve(fromRoot ? Segments{} : *base, *rel);
  // A site address written from the root stays as it is when it names no page ("/feed.xml").
  const LinkTarget elsewhere = link(fromRoot ? LinkTarget::Kind::kKeep : LinkTarget::Kind::kDrop);
  if (!target) return elsewhere;
  if (target->empty()) return page("", suffix);
  if (target->size() == 1 && (!looksLikeFile(target->front()) || endsAsFolder(path))) {
    return page(target->front(), suffix);
  }
  return elsewhere;
}

ImageTarget ResolveImage(std::string_view url, std::string_view folder) {
  if (url.empty() || url.front() == '#' || url.front() == '?')
    return image(ImageTarget::Kind::kDrop);
  if (std::optional<std::string> scheme = schemeOf(url)) {
    if (*scheme == "http" || *scheme == "https") return image(ImageTarget::Kind::kKeep);
    return image(ImageTarget::Kind::kDrop);
  }
  if (url.starts_with("//")) return image(ImageTarget::Kind::kKeep);

  const std::string_view path = splitSuffix(url).first;
  if (endsAsFolder(path)) return image(ImageTarget::Kind::kDrop);
  const std::optional<Segments> rel = splitPath(path);
  const std::optional<Segments> base = splitPath(folder);
  if (!rel || !base) return image(ImageTarget::Kind::kDrop);
  const std::optional<Segments> target = resolve(path.starts_with('/') ? Segments{} : *base, *rel);
  if (!target || target->empty()) return image(ImageTarget::Kind::kDrop);
  std::string storePath;
  for (std::size_t i = 0; i < target->size(); ++i) {
    // An image inside a draft's or a private folder, at any depth, or a hidden file, would show
    // what is not published (and is not served).
    if (naming::IsDraft((*target)[i])) return image(ImageTarget::Kind::kDrop);
    storePath += "/" + (*target)[i];
  }
  return {ImageTarget::Kind::kStore, std::move(storePath)};
}

}  // namespace morgenfeld::markdown
