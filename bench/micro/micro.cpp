// Per-call cost of the identifier codec and of language detection, the work done for every image
// tile and every unprefixed request.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/components/images/images.h"
#include "internal/components/translate/translate.h"

namespace {

using namespace morgenfeld;

const std::string kCoverPath = "/mein-garten-im-fruehling/titelbild-gross.jpg";

void BM_UIDFromPath(benchmark::State& state) {
  for (auto _ : state) {
    auto result = images::UIDFromPath(kCoverPath);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_UIDFromPath);

void BM_PathFromUID(benchmark::State& state) {
  const std::string uid = images::UIDFromPath(kCoverPath).value();
  for (auto _ : state) {
    auto result = images::PathFromUID(uid);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PathFromUID);

void BM_detectLanguage(benchmark::State& state) {
  const translate::Service service = translate::New();
  const std::string header = "fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5";
  for (auto _ : state) {
    auto language = service.detectLanguage(header);
    benchmark::DoNotOptimize(language);
  }
}
BENCHMARK(BM_detectLanguage);

}  // namespace

BENCHMARK_MAIN();
