/*
 * Checks the static files built into the program: which paths the tree holds and in what order,
 * that their bytes equal the source folder's, and that the favicon and the style sheet are well
 * formed inside. The tests read embedded files by path through one helper and list the tree
 * through another that records each visit. The favicon test takes the PNG apart in layers, from
 * chunks to inflated pixels and colour profile, each step relying on the checks before it. The
 * tests share no mutable state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "web/resource.h"

namespace {

using morgenfeld::platform::errors::Error;
using morgenfeld::platform::http::FileTree;
using morgenfeld::web::GetStaticFS;
using morgenfeld::web::Static;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A missing path or a folder is recorded as a failure without stopping the test. A missing path
// then yields an empty string, so callers go on and may report follow-up mismatches.
std::string file(std::string_view path) {
  const FileTree::Entry* e = GetStaticFS()->Open(path);
  if (e == nullptr || e->isDir) ADD_FAILURE() << "no file " << path;
  return e != nullptr ? std::string(e->data) : std::string();
}

// An unreadable file gives an empty string and no failure here; the mismatch shows up in the
// caller's comparison.
std::string readSource(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One step of a tree walk. The defaulted equality is what the element matcher compares with, and
// PrintTo below makes its failure messages readable.
struct Visit {
  std::string path;
  bool isDir;
  size_t size;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& v, std::ostream* os) {
  *os << v.path << (v.isDir ? "/" : "") << " (" << v.size << ")";
}

std::vector<Visit> walk(const FileTree& tree) {
  std::vector<Visit> seen;
  // The callback returns an empty error for each entry so that the walk goes on. The path is
  // copied, so the list does not depend on the view passed in.
  Error err = tree.Walk([&](std::string_view path, const FileTree::Entry& e) {
    seen.push_back({std::string(path), e.isDir, e.data.size()});
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return seen;
}

// The route order of the static files follows from this walk: folders first, names in byte
// order, so "Latin-" comes before "LatinExt-".
TEST(StaticFiles, SubTreeHoldsExactlyTheSevenFilesInWalkOrder) {
  // These sizes come from the tree under test, so for these four files the list proves only path
  // and order. The fonts and the htmx script have fixed sizes instead.
  size_t robots = file("robots.txt").size();
  size_t input = file("css/input.css").size();
  size_t output = file("css/output.css").size();
  size_t favicon = file("favicon.png").size();
  std::vector<Visit> want = {
      {".", true, 0},
      {"css", true, 0},
      {"css/input.css", false, input},
      {"css/output.css", false, output},
      {"favicon.png", false, favicon},
      {"fonts", true, 0},
      {"fonts/Outfit-Latin-Variable.woff2", false, 32292},
      {"fonts/Outfit-LatinExt-Variable.woff2", false, 14808},
      {"js", true, 0},
      {"js/htmx.min.js", false, 51250},
      {"robots.txt", false, robots},
  };
  EXPECT_THAT(walk(*GetStaticFS()), ElementsAreArray(want));
  // An empty file would match its own size above, so a size of zero has to be ruled out
  // separately.
  for (const auto& v : want) {
    if (!v.isDir) {
      EXPECT_GT(v.size, 0u) << v.path;
    }
  }
}

// The comparison is strict, so two children with the same name fail as well as two in the wrong
// order. The recursion covers every folder below.
void expectSorted(const FileTree::Entry& dir) {
  for (size_t i = 1; i < dir.children.size(); ++i) {
    EXPECT_LT(dir.children[i - 1].name, dir.children[i].name) << "in " << dir.name;
  }
  for (const auto& c : dir.children) expectSorted(c);
}

// The whole set is rooted one level above the tree the other tests use: a path needs the "static/"
// prefix here, and the same path without it must find nothing.
TEST(StaticFiles, WholeSetHasOnlyTheStaticFolderAtItsRoot) {
  const FileTree::Entry* root = Static().Open(".");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0].name, "static");
  EXPECT_TRUE(root->children[0].isDir);
  EXPECT_EQ(Static().Open("static/css/output.css")->data, file("css/output.css"));
  EXPECT_EQ(Static().Open("css/output.css"), nullptr);
  expectSorted(*root);
}

// The running server must carry exactly what is committed under web/static, and nothing there may
// be left out of the build. The robots file is the one exception: it is written from the build's
// origin setting.
TEST(StaticFiles, EmbeddedBytesAreTheCommittedFiles) {
  std::filesystem::path dir = std::filesystem::path(MORGENFELD_SOURCE_DIR) / "web" / "static";
  std::vector<std::string> onDisk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = e.path().lexically_relative(dir).generic_string();
    onDisk.push_back(rel);
    // Only the bytes of the robots file are exempt. Its name is already in the list, so it must
    // exist both on disk and in the tree.
    if (rel != "robots.txt") {
      EXPECT_TRUE(file(rel) == readSource(e.path())) << rel;
    }
  }
  std::vector<std::string> embedded;
  for (const auto& v : walk(*GetStaticFS())) {
    if (!v.isDir) embedded.push_back(v.path);
  }
  // Directory iteration has no specified order, so both lists are sorted before they are compared.
  std::sort(onDisk.begin(), onDisk.end());
  std::sort(embedded.begin(), embedded.end());
  EXPECT_EQ(onDisk, embedded);
}

TEST(StaticFiles, RobotsNamesTheConfiguredOrigin) {
  EXPECT_EQ(file("robots.txt"),
            "User-agent: *\nAllow: /\n\n# Host\nHost: " MORGENFELD_SITE_ORIGIN "\n");
}

// Reads four bytes, highest first: 00 00 00 80 gives 128. The cast through unsigned char keeps
// bytes from 0x80 up from being sign-extended where char is signed. The caller must make sure that
// four bytes exist at the offset.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The limit is the size of the output buffer, and zlib reports an error when the data needs more.
// On entry n holds that capacity, afterwards the length written; a failed call is recorded and
// returns an empty string.
std::string inflate(std::string_view z, size_t limit) {
  std::string out(limit, '\0');
  uLongf n = out.size();
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(z.data()), z.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(rc == Z_OK ? n : 0);
  return out;
}

// The data is a view into the PNG bytes, so that string must outlive the chunks.
struct Chunk {
  std::string type;
  std::string_view data;
};

std::vector<Chunk> pngChunks(std::string_view png) {
  std::vector<Chunk> chunks;
  // Chunks start after the 8-byte signature. Each takes 12 bytes besides its data: length, type
  // and CRC, four each. A 13-byte IHDR at 8 therefore puts the next chunk at 33.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(png, at);
    // A chunk that claims more bytes than are left ends the loop with the position short of the
    // end, which the check after the loop reports.
    if (at + 12 + len > png.size()) break;
    // The CRC covers the type and the data but not the length, so both are cut out as one piece.
    std::string_view typed = png.substr(at + 4, 4 + len);
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
    EXPECT_EQ(crc, be32(png, at + 8 + len)) << "CRC of " << typed.substr(0, 4);
    chunks.push_back({std::string(typed.substr(0, 4)), typed.substr(4)});
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size()) << "trailing or truncated bytes";
  return chunks;
}

TEST(StaticFiles, FaviconIsA128PixelRgbaPngWithAnIccProfile) {
  std::string png = file("favicon.png");
  // This stops the test on a wrong signature, because the chunk reader skips those bytes
  // unchecked.
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::vector<Chunk> chunks = pngChunks(png);
  // The least possible here is IHDR, iCCP, IDAT and IEND. It also ensures that there is a first
  // and a last chunk to look at.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");

  std::string_view ihdr = chunks.front().data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(ihdr, 0), 128u);
  EXPECT_EQ(be32(ihdr, 4), 128u);
  EXPECT_EQ(ihdr[8], 8) << "bit depth";
  EXPECT_EQ(ihdr[9], 6) << "colour type RGBA";
  // Without interlacing the pixels form one pass of full rows, which the size calculation below
  // depends on.
  EXPECT_EQ(ihdr[12], 0) << "interlace";

  // The profile must come before the image data; the image data must inflate to 128 rows of one
  // filter byte and 128 RGBA pixels.
  std::string pixels;
  std::string_view iccp;
  for (const auto& c : chunks) {
    if (c.type == "iCCP") iccp = c.data;
    if (c.type == "IDAT") {
      EXPECT_FALSE(iccp.empty()) << "iCCP after IDAT";
      // One zlib stream may be split over several IDAT chunks, so their data is joined before it
      // is inflated.
      pixels += c.data;
    }
  }
  ASSERT_FALSE(iccp.empty());
  // Each row takes 1 + 512 bytes, so 128 rows make 65664, well below the limit of 1048576.
  EXPECT_EQ(inflate(pixels, 1 << 20).size(), 128u * (1 + 128 * 4));

  // The chunk holds a profile name of 1 to 79 bytes, a zero byte, a compression method byte and
  // then the zlib stream, which is why inflating starts two bytes after the zero.
  size_t nul = iccp.find('\0');
  ASSERT_NE(nul, std::string_view::npos);
  EXPECT_GE(nul, 1u);
  EXPECT_LE(nul, 79u);
  EXPECT_EQ(iccp[nul + 1], 0) << "compression method";
  std::string icc = inflate(iccp.substr(nul + 2), 1 << 16);
  // The profile header takes 128 bytes and the tag count four more; the fixed offsets read below
  // all lie within these.
  ASSERT_GE(icc.size(), 132u);
  EXPECT_EQ(be32(icc, 0), icc.size());
  EXPECT_EQ(icc[8], 2) << "profile major version";
  EXPECT_EQ(icc.substr(12, 4), "mntr");
  EXPECT_EQ(icc.substr(16, 4), "RGB ");
  EXPECT_EQ(icc.substr(20, 4), "XYZ ");
  EXPECT_EQ(icc.substr(36, 4), "acsp");

  std::vector<std::string> tags;
  uint32_t count = be32(icc, 128);
  ASSERT_LE(132 + 12 * count, icc.size());
  for (uint32_t i = 0; i < count; ++i) {
    // Each table entry has 12 bytes: signature, offset and size. The first starts at 132, the
    // second at 144.
    size_t e = 132 + 12 * i;
    uint32_t offset = be32(icc, e + 4);
    uint32_t size = be32(icc, e + 8);
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_LE(offset + size, icc.size());
    tags.push_back(icc.substr(e, 4));
  }
  for (const char* t : {"desc", "cprt", "wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"}) {
    EXPECT_THAT(tags, ::testing::Contains(t));
  }
}

// The views' classes must all have rules; a view class missing here means the sheet was not
// regenerated after the views changed (scripts/assets).
TEST(StaticFiles, StyleSheetHasTheBannerFontsAndEveryViewClass) {
  std::string css = file("css/output.css");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(css.rfind("/*! tailwindcss v4.1.18 | MIT License | https://tailwindcss.com */\n", 0),
            0u);
  EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 1) << "banner line, then the sheet";
  EXPECT_THAT(css, HasSubstr("src:url(../fonts/Outfit-Latin-Variable.woff2)format(\"woff2\")"));
  EXPECT_THAT(css, HasSubstr("src:url(../fonts/Outfit-LatinExt-Variable.woff2)format(\"woff2\")"));
  EXPECT_THAT(css, HasSubstr("--font-sans:\"Outfit\",\"outfit\",sans-serif"));
  EXPECT_THAT(css, HasSubstr(".prose img{"));
  EXPECT_THAT(css, HasSubstr("max-height:90vh"));
  // The colon in the class name is escaped with a backslash in CSS, and that backslash is doubled
  // again in the C++ literal.
  EXPECT_THAT(css, HasSubstr("@media (hover:hover){.hover\\:underline:hover{"));

  const char* classes[] = {
      // document layout
      "bg-black", "fixed", "z-50", "mix-blend-difference", "p-1", "w-full", "flex",
      "justify-between", "items-start", "text-white", "text-2xl", "gap-2", "p-2", "uppercase",
      // home and content pages
      "grid", "grid-cols-1", "grid-rows-1", "row-start-1", "col-start-1", "pointer-events-none",
      "h-96", "object-cover", "items-center", "justify-center", "h-full", "text-3xl", "font-bold",
      "text-shadow-lg", "pt-8", "min-h-screen", "px-12", "max-w-6xl", "prose", "prose-invert",
      "text-justify",
      // content mode
      "site", "sticky", "top-0", "bg-paper", "border-rule", "text-ink", "text-muted", "px-5",
      "mx-auto", "scrim", "cover-title", "text-balance", "bg-stone-700"};
  for (std::string c : classes) {
    // The dot and the brace enclose the whole name, so "grid" is not satisfied by the rule for
    // "grid-cols-1". A class that appears only with a suffix such as a pseudo-class does not
    // count.
    EXPECT_THAT(css, HasSubstr("." + c + "{")) << c;
  }
}

}  // namespace
