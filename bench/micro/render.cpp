// Render time of single pages: the inputs that once held an I/O loop for many seconds (a table of
// 10,000 columns, strikethrough among emphasis, images around links, deep block quotes with lazy
// lines, e-mail autolinks) and a written page, each through Render with its limits and, as the
// parser took them before the limits, through cmark-gfm alone.
//
//   build/release/bench/micro/micro_bench --benchmark_filter='Render'
//   build/release/bench/micro/micro_bench --benchmark_filter='Render/'   # with the limits only
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "internal/components/markdown/markdown.h"

namespace {

using namespace morgenfeld;

std::string Repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string Fill(const std::string& unit, std::size_t bytes) {
  return Repeat(unit, bytes / unit.size());
}

// The table of the probe: 10,000 columns, rows up to 2 MB.
std::string WideTable() {
  std::string text = "# Breit\n\n|" + Repeat(" a |", 10'000) + "\n|" + Repeat("-|", 10'000) + "\n";
  const std::string row = "|" + Repeat("b|", 10'000) + "\n";
  while (text.size() < 2'000'000) text += row;
  return text;
}

std::string SamplePage() {
  std::ifstream in(MORGENFELD_SOURCE_DIR "/examples/site/kueste/index.md", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<std::pair<const char*, std::string>>& Inputs() {
  static const auto* inputs = new std::vector<std::pair<const char*, std::string>>{
      {"written_page", SamplePage()},
      {"table_10000_columns", WideTable()},
      {"strikethrough_emphasis_200k", Fill("~_*_ ", 200'000)},
      {"images_around_links_200k", Fill("![[]()", 200'000)},
      {"deep_quotes_lazy_lines", Repeat(">", 100'000) + " a\n" + Repeat("x\n", 50'000)},
      {"autolinks_1m", Fill("a@", 1'000'000)},
  };
  return *inputs;
}

void BM_Render(benchmark::State& state, const std::string* text) {
  const markdown::Links links{[](std::string_view uid) { return "/de/" + std::string(uid); },
                              [](std::string_view, std::string_view) { return std::string(); }};
  for (auto _ : state) {
    markdown::Rendered r = markdown::Render(*text, "/breit", links);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// The parse and HTML rendering alone, with the same extensions and options, as before the limits.
void BM_Unbounded(benchmark::State& state, const std::string* text) {
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, text->data(), text->size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html =
        cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// The slow inputs take seconds to minutes without the limits: one round each is enough.
const bool registered = [] {
  for (const auto& [name, text] : Inputs()) {
    const bool slow = std::string(name) != "written_page";
    auto* bounded =
        benchmark::RegisterBenchmark((std::string("BM_Render/") + name).c_str(), BM_Render, &text);
    auto* unbounded = benchmark::RegisterBenchmark(
        (std::string("BM_RenderUnbounded/") + name).c_str(), BM_Unbounded, &text);
    for (auto* b : {bounded, unbounded}) b->Unit(benchmark::kMillisecond);
    if (slow) unbounded->Iterations(1);
  }
  return true;
}();

}  // namespace
