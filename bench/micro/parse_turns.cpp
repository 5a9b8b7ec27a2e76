// What cmark-gfm's shared table of extension characters costs renders that run at once: distinct
// pages (the written page with a word of its own per thread and round) parsed by 15 threads,
// with the whole parse taking turns (as Render does), with only finishing taking turns (the
// narrowest lock around where the library sets and clears its table), and without any turns
// (wrong: parses miss strikethroughs; the ceiling only). Render of the same pages, alone and by 15
// threads, gives the share of a render the parse takes.
//
//   build/release/bench/micro/micro_bench --benchmark_filter='Turns|PageRender'
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "internal/components/markdown/markdown.h"

namespace {

using namespace morgenfeld;

enum class Turns { kWholeParse, kFinish, kNone };

const std::string& WrittenPage() {
  static const std::string* page = [] {
    std::ifstream in(MORGENFELD_SOURCE_DIR "/examples/site/kueste/index.md", std::ios::binary);
    return new std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return *page;
}

// The written page made distinct by a word of its own, so that no two parses share an input.
std::string DistinctPage(const benchmark::State& state, std::size_t round) {
  return WrittenPage() + "\n\nSeite " + std::to_string(state.thread_index()) + "-" +
         std::to_string(round) + " ~~alt~~ www.example.org\n";
}

void parse(const std::string& text, Turns turns) {
  static std::mutex turn;
  cmark_parser* parser =
      cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  std::unique_lock<std::mutex> lock(turn, std::defer_lock);
  if (turns == Turns::kWholeParse) lock.lock();
  cmark_parser_feed(parser, text.data(), text.size());
  if (turns == Turns::kFinish) lock.lock();
  cmark_node* doc = cmark_parser_finish(parser);
  if (lock.owns_lock()) lock.unlock();
  benchmark::DoNotOptimize(doc);
  cmark_node_free(doc);
  cmark_parser_free(parser);
}

void BM_ParseTurns(benchmark::State& state, Turns turns) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = DistinctPage(state, round++);
    state.ResumeTiming();
    parse(text, turns);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PageRender(benchmark::State& state) {
  const markdown::Links links{[](std::string_view uid) { return "/de/" + std::string(uid); },
                              [](std::string_view, std::string_view) { return std::string(); }};
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = DistinctPage(state, round++);
    state.ResumeTiming();
    markdown::Rendered r = markdown::Render(text, "/kueste", links);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(BM_ParseTurns, whole_parse, Turns::kWholeParse)
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ParseTurns, finish_only, Turns::kFinish)
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ParseTurns, none, Turns::kNone)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_PageRender)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace
