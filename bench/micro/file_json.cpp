// Per-call cost of decoding the cache's values, the work of every cache hit: a folder listing of
// the site's root and of one page, the information of one path, and a 4 KiB file body. The inputs
// are what the encoders write for the sample site.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/filesystem/json.h"
#include "internal/filesystem/model.h"

namespace {

using namespace morgenfeld;
using filesystem::File;

// A fixed time keeps the encoded inputs, and so the work measured, the same from run to run.
filesystem::Time Modified() {
  filesystem::Time t;
  t.seconds = 1766271661;
  return t;
}

File Folder(const std::string& name) {
  return File(name, 0, filesystem::ModeDir | 0775, Modified(), true, "", "/" + name + "/");
}

File Entry(const std::string& name, int64_t size, const std::string& type) {
  return File(name, size, 0664, Modified(), false, type, "/fruehling/" + name);
}

std::string RootListing() {
  std::vector<File> folders;
  for (const char* name : {"_drafts", "_tools", "bergsee", "fruehling", "herbstwald", "kueste",
                           "morgentau", "sommerwiese", "sternennacht", "winterlicht"}) {
    folders.push_back(Folder(name));
  }
  return filesystem::MarshalFiles(folders).value();
}

std::string PageListing() {
  return filesystem::MarshalFiles({Entry("cover.png", 48213, "image/png"),
                                   Entry("index.en.md", 1874, "text/markdown"),
                                   Entry("index.md", 1932, "text/markdown")})
      .value();
}

// These inputs are encoded once, during static initialisation, so the timed loops below contain
// decoding alone.
const std::string kRootListing = RootListing();
const std::string kPageListing = PageListing();
const std::string kStat = Entry("index.md", 1932, "text/markdown").MarshalJSON().value();

// The size is in bytes, where an umlaut takes two: for 4096, the 13-byte heading and 61 lines of
// 67 bytes make 4100, which are then cut to size.
std::string Markdown(size_t size) {
  const std::string line = "Die ersten Knospen öffnen sich, und der Garten wird wieder grün.\n";
  std::string text = "# Frühling\n\n";
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

const std::string kBody = filesystem::readFile{Modified(), Markdown(4096)}.MarshalJSON().value();

// The result is built and destroyed inside the loop, so freeing the ten entries is part of the
// time. DoNotOptimize keeps the compiler from dropping a decode whose result is not used.
void BM_UnmarshalFilesRoot(benchmark::State& state) {
  for (auto _ : state) {
    auto files = filesystem::UnmarshalFiles(kRootListing);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_UnmarshalFilesRoot);

// Three entries against the ten of the root listing: the two times together show how the cost
// grows with the number of entries.
void BM_UnmarshalFilesPage(benchmark::State& state) {
  for (auto _ : state) {
    auto files = filesystem::UnmarshalFiles(kPageListing);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_UnmarshalFilesPage);

void BM_FileUnmarshalJSON(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop so that each pass decodes into a fresh object, not one still
    // holding the strings of the pass before.
    File file;
    auto err = file.UnmarshalJSON(kStat);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_FileUnmarshalJSON);

void BM_readFileUnmarshalJSON(benchmark::State& state) {
  for (auto _ : state) {
    filesystem::readFile body;
    // Decoding reports through err and fills body, so both are passed to DoNotOptimize to count as
    // used.
    auto err = body.UnmarshalJSON(kBody);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_readFileUnmarshalJSON);

}  // namespace
