/*
 * Checks how the page service turns folders of a store into page headers: which file gives the
 * content, which image the cover and which line the title. Most tests fill a MemoryStore, build a
 * Service on it with New, and compare what GetPages or GetPage returns with what was put in. The
 * order in which files and folders are added matters, because the service follows the store's
 * listing order. Log sink and log level are shared by the whole process, so tests that change them
 * set them back. WaitingStore wraps another store with delays and a common event list, which makes
 * the order of concurrent calls visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"
#include "tests/support/memory_store.h"

namespace morgenfeld::page {
namespace {

namespace errors = platform::errors;
namespace mlog = platform::log;
namespace task = platform::task;
using platform::context::Context;
using testing::MemoryStore;

const std::string kPlaceholderOrigin = "https://picsum.photos";

// Without a language the context carries no value at all, rather than an empty one. The service
// treats that like an empty language, which the index..md row of the choice table relies on.
Context WithLanguage(std::optional<std::string> language) {
  Context ctx = Context::Background();
  if (!language) return ctx;
  return ctx.WithValue(translate::contextKey{"language"}, *language);
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay where it is until its
  // destructor runs. Each line is copied because the sink receives only a view of it.
  LogCapture() {
    mlog::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // An empty sink replaces the lambda before lines_ is destroyed; otherwise the next log line
  // would write into freed memory.
  ~LogCapture() { mlog::SetSink({}); }
  std::vector<std::string> Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Lets the tests state a cover as its full store path, such as /p/two.png, and compare it with the
// identifier a header carries.
std::string UIDOf(const std::string& path) { return images::UIDFromPath(path).value(); }

// An entry that offers only BasicFileInfo.
class BareInfo final : public filesystem::BasicFileInfo {
 public:
  explicit BareInfo(std::string name) : name_(std::move(name)) {}
  bool IsDir() const override { return false; }
  platform::codec::Time ModTime() const override { return {}; }
  uint32_t Mode() const override { return 0664; }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return 0; }

 private:
  std::string name_;
};

struct Entry {
  std::string name;
  std::string contentType;
  std::string content;
};

// Rows are filled by position, so a new field belongs at the end or every row must change. A row
// with err set expects the folder to be missing from the list and GetPage to report exactly that
// text.
struct ChoiceCase {
  std::string name;
  std::vector<Entry> entries;
  std::optional<std::string> language;
  std::string title;  // expected title; empty when the folder must fail
  std::string cover;  // path of the expected cover, empty for none
  std::string err;    // expected error text when the folder fails
};

const std::string kMd = "text/markdown";

// The rows fix the order of preference: a file with the asked language in its middle part beats a
// plain one wherever it is listed, the last such file wins, but among plain files the first wins.
// A file in another language is passed over. For covers the last image wins, and its type must
// begin with "image/".
TEST(PageCatalogue, ChoosesContentFileCoverAndTitle) {
  const ChoiceCase cases[] = {
      {"language file after plain",
       {{"index.md", kMd, "# Plain"}, {"index.de.md", kMd, "# Deutsch"}},
       "de",
       "Deutsch",
       "",
       ""},
      {"language file before plain",
       {{"index.de.md", kMd, "# Deutsch"}, {"index.md", kMd, "# Plain"}},
       "de",
       "Deutsch",
       "",
       ""},
      {"other language after plain",
       {{"index.md", kMd, "# Plain"}, {"index.de.md", kMd, "# Deutsch"}},
       "en",
       "Plain",
       "",
       ""},
      {"other language before plain",
       {{"index.de.md", kMd, "# Deutsch"}, {"index.md", kMd, "# Plain"}},
       "en",
       "Plain",
       "",
       ""},
      {"last language file wins",
       {{"a.en.md", kMd, "# First"}, {"b.en.md", kMd, "# Second"}},
       "en",
       "Second",
       "",
       ""},
      {"first plain file wins", {{"b.md", kMd, "# B"}, {"a.md", kMd, "# A"}}, "de", "B", "", ""},
      {"empty language matches an empty middle part",
       {{"index.md", kMd, "# Plain"}, {"index..md", kMd, "# Empty middle"}},
       std::nullopt,
       "Empty middle",
       "",
       ""},
      {"more dots or other case never count",
       {{"a.b.c.md", kMd, "# Dots"}, {"index.MD", kMd, "# Upper"}, {".md", kMd, "# Bare"}},
       "de",
       "Bare",
       "",
       ""},
      {"last image is the cover",
       {{"one.jpg", "image/jpeg", ""}, {"index.md", kMd, "# T"}, {"two.png", "image/png", ""}},
       "de",
       "T",
       "/p/two.png",
       ""},
      {"a type without the slash is no cover",
       {{"odd", "imagery", ""}, {"index.md", kMd, "# T"}},
       "de",
       "T",
       "",
       ""},
      {"level two heading before the title",
       {{"index.md", kMd, "## Sub\ntext\n# Main\n# Later"}},
       "de",
       "Main",
       "",
       ""},
      {"lone number sign then a line",
       {{"index.md", kMd, "intro\n#\nNext line\n"}},
       "de",
       "Next line",
       "",
       ""},
      {"trailing spaces and carriage return stay",
       {{"index.md", kMd, "# Title  \r\nbody"}},
       "de",
       "Title  \r",
       "",
       ""},
      {"bytes that are not UTF-8 stay",
       {{"index.md", kMd, "# Caf\xe9\xff\n"}},
       "de",
       "Caf\xe9\xff",
       "",
       ""},
      {"no title line",
       {{"index.md", kMd, "## Sub\n#NoSpace\n  # indented\n\v# after vtab"}},
       "de",
       "",
       "",
       "mal formed input: no matches for title"},
      {"no content file", {{"cover.png", "image/png", ""}}, "de", "", "", "no content file"},
  };
  for (const auto& c : cases) {
    // A new store for each row keeps files of earlier rows out of folder p.
    auto store = std::make_shared<MemoryStore>();
    store->AddDir("p");
    // Files are added in the order of the row, and that order decides ties: b.md before a.md gives
    // the title B, so names are not sorted.
    for (const auto& e : c.entries) store->AddFile("p", e.name, e.contentType, e.content);
    Service service = New(store, kPlaceholderOrigin);
    Context ctx = WithLanguage(c.language);

    auto [pages, err] = service.GetPages(ctx);
    // A folder that fails does not make the whole listing fail, so this holds for the failing rows
    // too.
    ASSERT_FALSE(err) << c.name;
    auto [page, pageErr] = service.GetPage(ctx, "p");
    // Rows that succeed have an empty err, so this one comparison also demands that GetPage
    // returned no error text.
    EXPECT_EQ(pageErr.Message(), c.err) << c.name;
    if (!c.err.empty()) {
      EXPECT_TRUE(pages.empty()) << c.name;
      continue;
    }
    // Must stop the test when it fails, as the lines below index the first page.
    ASSERT_EQ(pages.size(), 1u) << c.name;
    EXPECT_EQ(pages[0].UID, "p");
    EXPECT_EQ(pages[0].Title, c.title) << c.name;
    EXPECT_EQ(pages[0].CoverImageUID, c.cover.empty() ? "" : UIDOf(c.cover)) << c.name;
  }
}

TEST(PageCatalogue, ASiteWithoutHiddenFilesTakesNoHiddenImageForCover) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("p");
  store->AddFile("p", "one.jpg", "image/jpeg", "");
  store->AddFile("p", "index.md", kMd, "# T");
  store->AddFile("p", "_hidden.png", "image/png", "");
  store->AddFile("p", ".dot.png", "image/png", "");
  Context ctx = WithLanguage("de");

  auto [all, allErr] = New(store, kPlaceholderOrigin).GetPages(ctx);
  ASSERT_FALSE(allErr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].CoverImageUID, UIDOf("/p/.dot.png"));

  Service skipping = New(store, kPlaceholderOrigin).SkippingHiddenCovers();
  auto [pages, err] = skipping.GetPages(ctx);
  ASSERT_FALSE(err);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].CoverImageUID, UIDOf("/p/one.jpg"));
  // A single page's content must name the same cover as the listing does.
  auto page = skipping.GetPageContent(ctx, "p");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->CoverImageUID, UIDOf("/p/one.jpg"));
}

// Greedy matching and backtracking make odd titles possible. For a number sign and two spaces, \s+
// first takes both spaces, then gives one back so that (.+) can match, and the title is a single
// space.
TEST(PageCatalogue, TitleIsWhatTheTitlePatternCaptures) {
  // Texts made of the bytes the pattern cares about, blanks that \s does and does not stand for
  // among them, each compared with the group RE2 itself captures.
  re2::RE2::Options latin1;
  // With Latin-1 each byte is one character. Read as UTF-8, a lone \xe9 or \xa0 would be invalid
  // and the dot would not match it as that byte.
  latin1.set_encoding(re2::RE2::Options::EncodingLatin1);
  const re2::RE2 pattern(R"((?m)^#\s+(.+)$)", latin1);
  // The length is spelled out as 13 and must follow any change to the literal. Space and newline
  // stand in it twice, so they are drawn twice as often as the other bytes.
  const std::string alphabet("#  \t\n\n\r\f\vab\xe9\xa0", 13);
  // The fixed seed yields the same 3000 texts on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  auto store = std::make_shared<MemoryStore>();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 23, so empty texts occur as well.
    std::string text(rng() % 24, '\0');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    const std::string uid = "p" + std::to_string(i);
    store->AddDir(uid);
    store->AddFile(uid, "index.md", kMd, text);
    std::string title;
    // Only texts that match enter the map, so a folder without a title must also be absent from
    // the service's answer for the maps to be equal.
    if (re2::RE2::PartialMatch(text, pattern, &title)) want[uid] = title;
  }
  // Takes in the error lines that the many folders without a title cause.
  LogCapture quiet;
  auto [pages, err] = New(store, kPlaceholderOrigin).GetPages(Context::Background());
  ASSERT_FALSE(err);
  std::map<std::string, std::string> got;
  for (const auto& p : pages) got[p.UID] = p.Title;
  EXPECT_EQ(got, want);
}

TEST(PageCatalogue, LogsTheChosenFilesAsRecords) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("p");
  store->AddFile("p", "cover image.png", "image/png", "abc");
  store->AddFile("p", "index.md", kMd, "# Title");
  store->AddDir("q");
  store->AddFile("q", "index.md", kMd, "# Q");
  // The records looked for below are written at debug level, so the level has to be lowered before
  // GetPages runs.
  mlog::SetLevel(mlog::Level::Debug);
  std::vector<std::string> lines;
  {
    LogCapture capture;
    auto [pages, err] = New(store, kPlaceholderOrigin).GetPages(Context::Background());
    ASSERT_FALSE(err);
    // Copied out while the capture still lives; the end of the block removes the sink.
    lines = capture.Lines();
  }
  mlog::SetLevel(mlog::Level::Info);
  std::vector<std::string> infos;
  for (const auto& line : lines) {
    size_t at = line.find(" DEBUG loaded page infos ");
    // The marker is 25 characters long with its outer spaces, so what remains begins at cover=.
    if (at != std::string::npos) infos.push_back(line.substr(at + 25));
  }
  // One record per folder, in listing order. A value with spaces is quoted, a missing cover is a
  // bare <nil>, and size counts bytes: "# Title" gives 7 and "# Q" gives 3.
  EXPECT_THAT(infos, ::testing::ElementsAre(
                         "cover=\"{name:cover image.png size:3 contentType:image/png path:/p/cover "
                         "image.png}\" content=\"{name:index.md size:7 contentType:text/markdown "
                         "path:/p/index.md}\"\n",
                         "cover=<nil> content=\"{name:index.md size:3 contentType:text/markdown "
                         "path:/q/index.md}\"\n"));
}

// The returned error wraps the sentinel to add detail, so callers must test it with errors::Is; a
// plain comparison does not match.
TEST(PageCatalogue, MissingTitleIsMalFormedInputByIdentity) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("p");
  store->AddFile("p", "index.md", kMd, "no heading");
  auto [page, err] = New(store, kPlaceholderOrigin).GetPage(Context::Background(), "p");
  EXPECT_TRUE(errors::Is(err, ErrMalFormedInput));
  EXPECT_NE(err, ErrMalFormedInput);
}

// The names are added out of alphabetical order on purpose of the checks below: zeta must stay
// ahead of alpha. In alpha, first.md would win as the first plain file if an entry without a path
// counted.
TEST(PageCatalogue, ListsPageFoldersInOrderAndLeavesOutFailures) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("zeta");
  store->AddFile("zeta", "index.md", kMd, "# Zeta");
  store->AddDir(".hidden");
  store->AddDir("_draft");
  store->AddFile("/", "readme.md", kMd, "# Not a folder");
  store->AddDir("alpha");
  store->AddBare("alpha", std::make_shared<BareInfo>("first.md"));  // ignored: no path to read
  store->AddFile("alpha", "index.md", kMd, "# Alpha");
  store->AddFile("alpha", "bare.png", "image/png", "");
  store->AddDir("untitled");
  store->AddFile("untitled", "index.md", kMd, "plain text");
  LogCapture logs;

  auto [pages, err] = New(store, kPlaceholderOrigin).GetPages(Context::Background());

  ASSERT_FALSE(err);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].UID, "zeta");
  EXPECT_EQ(pages[0].CoverImageUID, "");
  EXPECT_EQ(pages[1].UID, "alpha");
  EXPECT_EQ(pages[1].CoverImageUID, UIDOf("/alpha/bare.png"));
  // Hidden and draft folders must be left out by name from the root listing, before the store is
  // asked about them.
  for (const auto& asked : store->Asked()) {
    EXPECT_EQ(asked.find("hidden"), std::string::npos);
    EXPECT_EQ(asked.find("draft"), std::string::npos);
  }
  std::vector<std::string> failures;
  for (const auto& line : logs.Lines()) {
    if (line.find(" ERROR could not open path ") != std::string::npos) failures.push_back(line);
  }
  // A plain file in the root is tried as a folder and fails with the store's 405. That gives a log
  // line but neither a page nor an error for the whole call.
  EXPECT_THAT(
      failures,
      ::testing::ElementsAre(
          ::testing::EndsWith(" path=readme.md err=\"ReadDir /readme.md/: 405\"\n"),
          ::testing::EndsWith(" path=untitled err=\"mal formed input: no matches for title\"\n")));
}

// A store whose listings and reads wait (as for a server) before they answer, the root's
// briefly, a folder's the longer the earlier it is listed, so that calls made at once finish in
// the reverse of their order. Notes when each call starts and ends, beside the log lines.
class WaitingStore final : public filesystem::FS {
 public:
  explicit WaitingStore(std::shared_ptr<const filesystem::FS> inner) : inner_(std::move(inner)) {}

  filesystem::Result<std::string> Read(const std::string& path) const override {
    return Call("Read", path, [&] { return inner_->Read(path); });
  }
  filesystem::Result<std::vector<filesystem::InfoPtr>> ReadDir(
      const std::string& path) const override {
    return Call("ReadDir", path, [&] { return inner_->ReadDir(path); });
  }
  // Passed straight on, with no wait and no event, so a Stat call never shows in the recorded
  // order.
  std::pair<filesystem::InfoPtr, filesystem::Error> Stat(const std::string& path) const override {
    return inner_->Stat(path);
  }

  // Store calls and log lines can arrive from concurrent work and share this one list, so the lock
  // both protects it and settles their order.
  void Note(std::string event) const {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Where the first event that begins with `prefix` stands; npos when none does.
  size_t First(std::string_view prefix) const { return Find(prefix, true); }
  // Like First it gives npos when nothing matches. As npos is the largest size_t, a missing event
  // on the left of EXPECT_LT makes the check fail.
  size_t Last(std::string_view prefix) const { return Find(prefix, false); }

 private:
  // The start is noted before the wait and the end after the inner call, so calls that overlap in
  // time show as starts that precede the first end.
  template <class Fn>
  auto Call(const std::string& op, const std::string& path, Fn fn) const -> decltype(fn()) {
    Note("start " + op + " " + path);
    size_t digit = path.find_first_of("0123456789");
    // The first digit in the path is the folder's number, so p3 and /p3/index.md both give 3. The
    // root has no digit and gets 8. Only one digit is read, which limits the test to folders 0 to
    // 9.
    int rank = digit == std::string::npos ? 8 : path[digit] - '0';
    // The root waits 3 ms, p0 waits 3 + 4 * 8 = 35 ms and p7 waits 3 + 4 * 1 = 7 ms, so later
    // folders answer sooner.
    task::Sleep(std::chrono::milliseconds(3 + 4 * (8 - rank)));
    auto result = fn();
    Note("end " + op + " " + path);
    return result;
  }
  size_t Find(std::string_view prefix, bool first) const {
    std::lock_guard lock(mutex_);
    size_t found = std::string::npos;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (!events_[i].starts_with(prefix)) continue;
      found = i;
      if (first) break;
    }
    return found;
  }

  std::shared_ptr<const filesystem::FS> inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> events_;
};

// Of the eight folders three fail in different ways: p1 has no title, the listing of p5 fails and
// p6 has no content file. Results and failures must still come in listing order, both inside a
// task and outside one.
TEST(PageCatalogue, ReadsAllFoldersAtOnceAndReportsInListingOrder) {
  auto memory = std::make_shared<MemoryStore>();
  for (int i = 0; i < 8; ++i) {
    const std::string uid = "p" + std::to_string(i);
    memory->AddDir(uid);
    if (i == 6) continue;  // no content file: fails once listed
    memory->AddFile(uid, "index.md", kMd, i == 1 ? "no title" : "# Title " + uid);
  }
  memory->FailReadDir("p5", MemoryStore::Status("PROPFIND", "/p5/", 500));

  for (bool inTask : {true, false}) {
    // A fresh wrapper for each mode keeps the two event lists apart, while the files beneath are
    // shared.
    auto store = std::make_shared<WaitingStore>(memory);
    Service service = New(store, kPlaceholderOrigin);
    mlog::SetLevel(mlog::Level::Debug);
    // Log lines go into the store's own event list, so that their place among the reads and
    // listings can be compared.
    mlog::SetSink([&](std::string_view line) { store->Note(std::string(line)); });
    Result<std::vector<PageHeader>> got;
    if (inTask) {
      task::Thread loop;
      task::RunOn(loop.loop(), [&] { got = service.GetPages(Context::Background()); });
    } else {
      got = service.GetPages(Context::Background());
    }
    // The sink refers to the local store, so it is removed before the checks, any of which may
    // leave the test early.
    mlog::SetSink({});
    mlog::SetLevel(mlog::Level::Info);
    const std::string mode = inTask ? "in a task" : "outside a task";

    ASSERT_TRUE(got.ok()) << mode;
    std::vector<std::string> uids;
    for (const auto& header : *got) uids.push_back(header.UID + " " + header.Title);
    // The waits let p7 answer before p0, so this order shows that results are sorted back into
    // listing order and not kept as they arrive.
    EXPECT_THAT(uids, ::testing::ElementsAre("p0 Title p0", "p2 Title p2", "p3 Title p3",
                                             "p4 Title p4", "p7 Title p7"))
        << mode;
    std::vector<std::string> failures;
    for (const auto& event : store->Events()) {
      size_t at = event.find(" ERROR could not open path ");
      if (at != std::string::npos) failures.push_back(event.substr(at + 27));
    }
    // The fault of p5 is known after the listings and that of p1 only after its file is read, yet
    // p1 is logged first. Failures therefore have to be held until they can be reported in order.
    EXPECT_THAT(failures,
                ::testing::ElementsAre("path=p1 err=\"mal formed input: no matches for title\"\n",
                                       "path=p5 err=\"PROPFIND /p5/: 500\"\n",
                                       "path=p6 err=\"no content file\"\n"))
        << mode;
    // Each folder's choice is logged before its content file is read.
    const auto events = store->Events();
    // Folders 5 and 6 are left out because they never get as far as choosing a content file.
    // Folder 1 does, and fails only later for want of a title.
    for (int i : {0, 1, 2, 3, 4, 7}) {
      const std::string path = "/p" + std::to_string(i) + "/index.md";
      size_t chosen = std::string::npos;
      for (size_t e = 0; e < events.size() && chosen == std::string::npos; ++e) {
        // The closing brace ties the match to the end of a record, where the path stands.
        if (events[e].find("DEBUG loaded page infos ") != std::string::npos &&
            events[e].find("path:" + path + "}") != std::string::npos) {
          chosen = e;
        }
      }
      EXPECT_LT(chosen, store->First("start Read " + path)) << mode << " " << path;
    }
    if (!inTask) continue;
    // Three waves: the root; every folder's listing at once; every content file at once.
    EXPECT_LT(store->First("end ReadDir /"), store->First("start ReadDir p"));
    // The last listing starts before the first one ends, which is possible only when they all wait
    // at the same time. Folder listings are told from the root's by their path, which begins with
    // p and not with a slash.
    EXPECT_LT(store->Last("start ReadDir p"), store->First("end ReadDir p"));
    // No file is read until the slowest listing is done, so one slow folder holds back the reads
    // of the others.
    EXPECT_LT(store->Last("end ReadDir p"), store->First("start Read /"));
    EXPECT_LT(store->Last("start Read /"), store->First("end Read /"));
  }
}

TEST(PageCatalogue, PassesRootListingErrorsOnUnchanged) {
  auto store = std::make_shared<MemoryStore>();
  const errors::Error down = MemoryStore::Status("PROPFIND", "/", 503);
  store->FailReadDir("/", down);
  auto [pages, err] = New(store, kPlaceholderOrigin).GetPages(Context::Background());
  // Compares the error value itself: the root's failure must arrive without a wrapper around it.
  EXPECT_EQ(err, down);
  EXPECT_TRUE(pages.empty());

  auto empty = std::make_shared<MemoryStore>();
  empty->AddDir(".git");
  empty->AddDir("_templates");
  auto [none, noneErr] = New(empty, kPlaceholderOrigin).GetPages(Context::Background());
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.empty());
  // A site made up of hidden folders is an empty list and no error, and the root listing is the
  // one call the store sees.
  EXPECT_EQ(empty->Asked(), std::vector<std::string>{"/"});
}

// A store error of 404, even inside a wrapper, is replaced by ErrNotFound itself, while another
// failure such as the 500 passes through as the same value. The page is filled in beside either of
// them.
TEST(PageCatalogue, GetPageAlwaysGivesThePlaceholderBesideTheLookupError) {
  auto store = std::make_shared<MemoryStore>();
  store->AddDir("p");
  store->AddFile("p", "index.md", kMd, "# Real title");
  store->AddFile("p", "cover.png", "image/png", "");
  const errors::Error down = MemoryStore::Status("PROPFIND", "/broken/", 500);
  store->FailReadDir("broken", down);
  const errors::Error wrapped404 =
      errors::Wrap("through a layer", MemoryStore::Status("PROPFIND", "/wrapped/", 404));
  store->FailReadDir("wrapped", wrapped404);
  Service service = New(store, kPlaceholderOrigin);

  struct Case {
    std::string uid;
    errors::Error err;  // the exact error value expected
  };
  // A not-found the store wrapped is still not found.
  const Case cases[] = {
      {"p", {}}, {"missing", ErrNotFound}, {"broken", down}, {"wrapped", ErrNotFound}};
  for (const auto& c : cases) {
    auto [page, err] = service.GetPage(Context::Background(), c.uid);
    EXPECT_EQ(err, c.err) << c.uid << ": " << err.Message();
    EXPECT_EQ(page.UID, c.uid);
    // Holds for p as well, whose file has the heading "Real title": GetPage checks the folder but
    // does not return its title.
    EXPECT_EQ(page.Title, "This is my page Title");
    EXPECT_EQ(page.CoverImageUID, "uid");
    EXPECT_EQ(page.Content, PlaceholderContent(kPlaceholderOrigin));
  }
}

TEST(PageCatalogue, PlaceholderBodyHasTheFixedStructure) {
  const struct {
    std::string origin;
    std::string base;  // what the image sources begin with
  } cases[] = {
      {"https://picsum.photos", "https://picsum.photos"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    const std::string body = PlaceholderContent(c.origin);
    ASSERT_TRUE(body.starts_with("\n"));
    EXPECT_GT(body.size(), 4500u);
    EXPECT_LT(body.size(), 5800u);
    std::vector<std::string> tags;
    std::vector<std::string> texts;
    std::vector<std::string> images;
    // Matches either a text element closed by its own tag, through \1, or an img tag. Text may
    // hold no further tag, so a nested element would be missing from the list compared below.
    const std::regex element(R"(<(h1|h2|h3|p)>([^<]*)</\1>|<img ([^>]*)>)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), element);
         it != std::sregex_iterator(); ++it) {
      // Group 1 takes part only in the text alternative, so it tells the two kinds apart; for an
      // image the attributes are in group 3.
      if ((*it)[1].matched) {
        tags.push_back((*it)[1]);
        texts.push_back((*it)[2]);
      } else {
        tags.push_back("img");
        images.push_back((*it)[3]);
      }
    }
    EXPECT_THAT(tags, ::testing::ElementsAre("h1", "p", "img", "h2", "p", "img", "p", "h3", "p",
                                             "h2", "p", "img", "p", "h2", "p", "img", "p"));
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == "LOL") continue;
      EXPECT_TRUE(texts[i].starts_with("Lorem ipsum")) << texts[i];
      // Comparing with the last text makes every paragraph and heading other than "LOL" the same
      // string.
      EXPECT_EQ(texts[i], texts.back());
      EXPECT_EQ(std::count(texts[i].begin(), texts[i].end(), '.'), 8);
    }
    // The attributes are compared as one string, so their order and spacing are fixed too. An
    // origin with a closing slash must not lead to a double slash before the size.
    const std::string src = "fetchpriority=\"low\" loading=\"lazy\" src=\"" + c.base;
    EXPECT_THAT(images, ::testing::ElementsAre(src + "/500/1000\"", src + "/600/500\"",
                                               src + "/601/500\"", src + "/500/500\""))
        << c.origin;
  }
  auto store = std::make_shared<MemoryStore>();
  // The store is empty, so the lookup finds nothing, but the content must still be built from the
  // origin given to New.
  auto [page, err] = New(store, "http://127.0.0.1:9/").GetPage(Context::Background(), "p");
  EXPECT_EQ(page.Content, PlaceholderContent("http://127.0.0.1:9"));
}

}  // namespace
}  // namespace morgenfeld::page
