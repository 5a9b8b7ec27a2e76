/*
 * Loads one page's text and details for a request. The name is checked before the store is
 * touched, then the files for the request's language are chosen and the content read; with a clock
 * set, front matter decides whether the page is published, how it is described and which image is
 * its cover, and without one the text goes out whole. A separate check looks for private segments
 * in a path of any depth.
 */
#include <string_view>

#include "internal/components/images/images.h"
#include "internal/components/page/frontmatter.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"

namespace morgenfeld::page {

bool IsPrivatePath(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // With no slash left, `slash` is npos and substr takes the whole rest: "a/_b" tests "a", then
    // "_b".
    if (IsDraft(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

namespace {

// A page address names exactly one folder at the store's root; anything else would let a request
// read a draft or climb out of the root by way of an escaped "/".
bool IsPageName(std::string_view uid) {
  return !uid.empty() && !IsDraft(uid) && uid.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

Result<PageContent> Service::GetPageContent(const platform::context::Context& ctx,
                                            const std::string& uid) const {
  if (!IsPageName(uid)) return ErrNotFound;
  auto [files, err] = chooseFiles(translate::Language(ctx), uid);
  if (err) return err;
  auto [markdown, readErr] = fs->Read(files.content->Path());
  if (readErr) return readErr;

  PageContent page;
  page.UID = uid;
  page.Folder = "/" + uid;
  page.Modified = files.content->ModTime();
  page.Updated = page.Modified;
  std::shared_ptr<const filesystem::FileInfo> cover = files.cover;
  if (now) {
    const frontmatter::Document doc = readFrontMatter(*reported, *files.content, markdown);
    const platform::codec::Time at = now();
    // Noted before the verdict, so that a page refused because its publishDate lies ahead still
    // reports when that changes. Both steps use the same `at`.
    NoteSchedule(ctx, NextChange(doc.fields, at));
    if (!published(doc.fields, at)) return ErrUnpublished;
    Describe(doc.fields, page);
    cover = CoverOf(files.images, files.cover, doc.fields);
    page.Markdown = std::string(doc.body);
  } else {
    page.Markdown = std::move(markdown);
  }
  page.Languages = std::move(files.languages);
  if (cover != nullptr) {
    auto [coverUID, uidErr] = images::UIDFromPath(cover->Path());
    if (uidErr) return uidErr;
    page.CoverImageUID = std::move(coverUID);
  }
  return page;
}

}  // namespace morgenfeld::page
