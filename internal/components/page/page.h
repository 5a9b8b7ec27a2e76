// The page catalogue: page folders of the content store with their titles and cover images.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/naming/naming.h"
#include "internal/filesystem/changes.h"
#include "internal/filesystem/model.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::frontmatter {
struct Fields;
}  // namespace morgenfeld::frontmatter

namespace morgenfeld::page {

using platform::errors::Error;
using platform::errors::Result;

// The languages a page folder has a content file in: every language for a plain "index.md", the
// language "xx" for "index.xx.md". Kept as one short text, so that a set of a few languages costs
// no allocation of its own. Any thread may read it.
class LanguageSet {
 public:
  // The set of every language.
  static LanguageSet All();
  // Whether the page can be read in `code`.
  bool Has(std::string_view code) const;
  // Whether the page can be read in any language at all.
  bool Any() const { return all_ || !codes_.empty(); }
  // Adds the language `code`, which holds no ".".
  void Add(std::string_view code);
  // Adds every language.
  void AddAll() { all_ = true; }

 private:
  bool all_ = false;
  // The codes, each followed by ".", which no code holds.
  std::string codes_;
};

// What the home page needs of a page.
struct PageHeader {
  std::string UID;
  std::string Title;
  std::string CoverImageUID;
  // The languages the page exists in.
  LanguageSet Languages = {};
};

// A whole page: its header plus its HTML content.
struct Page : PageHeader {
  std::string Content;
};

// What content mode shows of a page: its header (Title the front matter's, else left empty: the
// Markdown's title line is found by its renderer; Languages from the same listing as the content
// file), the page's store folder ("/kueste"), the Markdown of its content file without the front
// matter, that file's modification time, and what its front matter says besides.
struct PageContent : PageHeader {
  std::string Folder;
  std::string Markdown;
  filesystem::Time Modified;
  // The front matter's description; empty for none.
  std::string Description;
  // The front matter's date, shown under the title and the feed entry's publication time.
  std::optional<filesystem::Time> Date;
  // The front matter's lastmod, else Modified.
  filesystem::Time Updated;
  // Whether the front matter asks for a table of contents.
  bool Toc = false;
  // The site addresses ("/de/alter-name") that lead to the page.
  std::vector<std::string> Aliases;
};

// The content file versions whose front matter has been logged as unreadable; kept by the
// catalogue and its copies.
struct ReportedFiles;

// The current time; what publishing rules are weighed against.
using Clock = std::function<platform::codec::Time()>;

// A context under which the publishing rules that GetPages, GetPageContent and FindAlias weigh
// note the earliest time at which one of their verdicts will change, so that an answer made from
// them can be kept exactly as long as it holds. Any thread.
platform::context::Context WithSchedule(const platform::context::Context& ctx);
// The earliest such time noted under `ctx` (made by WithSchedule) so far; none when no rule
// weighed there is still to change, or `ctx` records none. Any thread.
std::optional<platform::codec::Time> ScheduleOf(const platform::context::Context& ctx);

// Whether a page folder or file name marks a draft or hidden entry (it begins with "." or "_"),
// which the site never publishes; the one rule every part of the site applies.
using naming::IsDraft;
// Whether a store path ("/kueste/_privat/foto.jpg") lies inside a draft or hidden folder, or names
// a hidden file, at any depth: one of its segments begins with "." or "_" (IsDraft).
bool IsPrivatePath(std::string_view path);

// The page folder does not exist in the store. Returned bare; its code is kNotFound.
inline const Error ErrNotFound =
    platform::errors::New(platform::errors::Code::kNotFound, "not found");
// The page folder holds no content file, so it is no page either. Returned bare; its code is
// kNotFound.
inline const Error ErrNoContent =
    platform::errors::New(platform::errors::Code::kNotFound, "no content file");
// The page's front matter keeps it unpublished now (a draft, a publishDate still to come, an
// expiryDate gone by). Returned bare; its code is kNotFound.
inline const Error ErrUnpublished =
    platform::errors::New(platform::errors::Code::kNotFound, "not published");
// The content file holds no title line. Returned wrapped ("mal formed input: no matches for
// title"); its code is kInvalidInput.
inline const Error ErrMalFormedInput =
    platform::errors::New(platform::errors::Code::kInvalidInput, "mal formed input");

// The catalogue over one content store; holds the store and the placeholder body. Copies share
// both; may be called from many threads and tasks at once.
class Service {
 public:
  // Every page folder at the store's root (names not beginning with "." or "_"), in listing
  // order. The folders are listed all at once, then their content files are read all at once (as
  // tasks beside the calling task; one after another outside a task). A folder that fails is
  // logged ("could not open path", in listing order) and left out (see ListingOnlyTranslated). The
  // store's error, unchanged, when the root cannot be listed.
  Result<std::vector<PageHeader>> GetPages(const platform::context::Context& ctx) const;

  // The placeholder page for `uid`, always, beside the error of looking the folder up:
  // ErrNotFound for a missing folder, otherwise the store's or the title's error. A pair, as both
  // come back.
  std::pair<Page, Error> GetPage(const platform::context::Context& ctx,
                                 const std::string& uid) const;

  // The page `uid` for content mode: its content file (the current language's before a plain
  // one) read whole, and the cover's identifier. ErrNotFound for a missing folder, a draft
  // (IsDraft), and a name that is no single folder name (empty, "..", or holding "/" or "\\"),
  // so that no request reaches a draft or a folder outside the root; the store's error otherwise,
  // ErrNoContent when the folder holds no content file, or the cover identifier's error.
  Result<PageContent> GetPageContent(const platform::context::Context& ctx,
                                     const std::string& uid) const;

  // A copy for content mode that reads each content file's front matter: its title before the
  // title line, else the folder name (no page is left out for want of a title line); its cover
  // by file name; its weight ordering GetPages (lower first, then the pages without weight or of
  // weight 0, each in listing order); and its publishing rules weighed against `now()` on every
  // call, so that GetPages leaves an unpublished page out and GetPageContent answers
  // ErrUnpublished for it. A block that cannot be read is left out of the page and logged once
  // per file version.
  Service ReadingFrontMatter(Clock now) const;

  // A copy of a ReadingFrontMatter catalogue whose publishing rules always publish: drafts,
  // scheduled and expired pages are listed and read as published ones, their front matter
  // otherwise read as before. For the admin's preview only; its alias table is its own, so that
  // the public catalogue never learns of an unpublished page from it.
  Service PublishingEverything() const;

  // A copy whose alias tables (FindAlias) are read again once `changes` moves to another version,
  // besides once a minute.
  Service WatchingChanges(std::shared_ptr<const filesystem::Changes> changes) const;

  // The folder name ("kueste") of the published page whose front matter, in the context's
  // language, names `alias` ("/de/alter-name", matched with or without a trailing "/") among
  // its aliases (ReadingFrontMatter); ErrNotFound when none does, the store's error when the
  // root cannot be listed. The aliases are read whole at most once a minute (sooner when a
  // page's publishing rules change), so that requests for missing addresses cost the store
  // nothing more.
  Result<std::string> FindAlias(const platform::context::Context& ctx,
                                const std::string& alias) const;

  // A copy that never takes a hidden image ("_cover.png", IsDraft) as a page's cover, for a site
  // that does not serve hidden files: the last image that is not hidden is the cover then.
  Service SkippingHiddenCovers() const;

  // A copy whose GetPages leaves out, without a log line, a page that exists in other languages
  // only, for a site that names each page's languages (content mode); a folder with no content
  // file at all, or one that fails, is still logged.
  Service ListingOnlyTranslated() const;

 private:
  friend Service New(std::shared_ptr<const filesystem::FS> fs, std::string_view placeholderOrigin);
  Service(std::shared_ptr<const filesystem::FS> fs, std::shared_ptr<const std::string> placeholder)
      : fs(std::move(fs)), placeholder(std::move(placeholder)) {}

  // The files of a page folder that its header is made of.
  struct pageFiles {
    std::shared_ptr<const filesystem::FileInfo> cover;
    std::shared_ptr<const filesystem::FileInfo> content;
    // Every image the cover may be chosen from by name.
    std::vector<std::shared_ptr<const filesystem::FileInfo>> images;
    LanguageSet languages;
  };
  // What readHeader learns of a page besides its header.
  struct headerExtra {
    std::optional<int64_t> weight;
    std::vector<std::string> aliases;
    // The next time the page's publishing rules change their answer, if any is to come; set for
    // an unpublished page too.
    std::optional<platform::codec::Time> nextChange;
  };
  // Every page's aliases of one language with the time until which they hold.
  struct aliasTable;
  struct aliasMemo;

  // Reads one page folder: its content file (the current language's before a plain one) gives the
  // title, its last image the cover. chooseFiles and readHeader one after the other. A pair, as
  // readHeader's header comes back beside its error, and GetPage logs both.
  std::pair<PageHeader, Error> getPageHeaders(const platform::context::Context& ctx,
                                              const std::string& uid) const;
  // Lists the folder `uid` and chooses its content file and cover for `language`; logs them
  // ("loaded page infos"). ErrNotFound for a missing folder, the store's error otherwise, and
  // ErrNoContent when the folder holds no content file for `language`; `languages` (when set) then
  // still names the languages it has one in.
  Result<pageFiles> chooseFiles(const std::string& language, const std::string& uid,
                                LanguageSet* languages = nullptr) const;
  // Reads the content file of `files` for the title and makes the cover's identifier. The store's
  // error, or the title's; the header beside an error of the cover's identifier (a pair for
  // that: the header read so far is still what the page's log line shows).
  // With `extra`, the front matter's weight and aliases go there.
  std::pair<PageHeader, Error> readHeader(const std::string& uid, const pageFiles& files,
                                          headerExtra* extra = nullptr) const;
  // Every page header of GetPages with what readHeader learns besides, in listing order; the
  // nextChange of every page, the unpublished ones included, is noted under `ctx`
  // (WithSchedule).
  Result<std::vector<std::pair<PageHeader, headerExtra>>> readPages(
      const platform::context::Context& ctx) const;

  std::shared_ptr<const filesystem::FS> fs;
  std::shared_ptr<const std::string> placeholder;
  // Whether the front matter's publishing rules hold under `at` (PublishingEverything).
  bool published(const frontmatter::Fields& fields, const platform::codec::Time& at) const;

  bool skipHiddenCovers = false;
  // Set by PublishingEverything.
  bool publishAll = false;
  // Set by ReadingFrontMatter; null otherwise.
  Clock now;
  // The content file versions whose front matter could not be read and has been logged.
  std::shared_ptr<ReportedFiles> reported;
  // The alias tables of FindAlias by language, read again once a minute or when a page's
  // publishing rules change, whichever comes first.
  std::shared_ptr<aliasMemo> aliases;
  // What the alias tables follow besides the clock; null for the clock alone.
  std::shared_ptr<const filesystem::Changes> changes;
  bool onlyTranslated = false;
};

// A catalogue over the content store `fs`, which it keeps alive; its placeholder page shows images
// of the placeholder-image service at `placeholderOrigin`.
Service New(std::shared_ptr<const filesystem::FS> fs, std::string_view placeholderOrigin);

// The HTML body of the placeholder page, with its images at `origin` (one trailing "/" dropped).
std::string PlaceholderContent(std::string_view origin);

}  // namespace morgenfeld::page
