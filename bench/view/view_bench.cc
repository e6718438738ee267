// Renders a home-page-sized page (the real desktop layout and the example
// list page with 30 topic rows) from the cached template set, as a request
// does once the set is cached: stat the files, find the set, run it.
//
//   view_bench                  all benchmarks
// Target: under 50 microseconds of CPU per page.
#include <benchmark/benchmark.h>

#include <string>

#include "view/set_cache.h"
#include "view/testing/sample_page.h"

namespace tarnwick::view {
namespace {

const std::vector<std::string> kFiles = {"layout.html", "example.html"};

void RenderCachedPage(benchmark::State& state, const char* set, bool signed_in) {
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  Value data = testing::SamplePageData(30, signed_in);
  std::string out;
  Status st = cache.Render(set, kFiles, data, &out);
  if (!st.ok()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    Status s = cache.Render(set, kFiles, data, &out);
    benchmark::DoNotOptimize(out.data());
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(out.size());
}

// As a handler renders: into a new string every time.
void BM_DesktopHomePage30RowsFreshOutput(benchmark::State& state) {
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  Value data = testing::SamplePageData(30, true);
  for (auto _ : state) {
    std::string out;
    Status s = cache.Render("desktop", kFiles, data, &out);
    benchmark::DoNotOptimize(out.data());
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
}

void BM_DesktopHomePage30Rows(benchmark::State& state) { RenderCachedPage(state, "desktop", true); }
void BM_DesktopHomePage30RowsVisitor(benchmark::State& state) {
  RenderCachedPage(state, "desktop", false);
}
void BM_MobileHomePage30Rows(benchmark::State& state) { RenderCachedPage(state, "mobile", true); }

// The execution alone, without the file checks of the cache.
void BM_ExecuteOnly(benchmark::State& state) {
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  auto set = cache.Get("desktop", kFiles);
  if (!set.ok()) {
    state.SkipWithError(set.status().message().c_str());
    return;
  }
  Value data = testing::SamplePageData(30, true);
  std::string out;
  for (auto _ : state) {
    out.clear();
    Status s = (*set)->Execute(data, &out);
    benchmark::DoNotOptimize(out.data());
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
}

// What a page cost before the cache: reading and parsing both files.
void BM_ParseAndRender(benchmark::State& state) {
  Value data = testing::SamplePageData(30, true);
  std::string out;
  for (auto _ : state) {
    SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
    out.clear();
    Status s = cache.Render("desktop", kFiles, data, &out);
    benchmark::DoNotOptimize(out.data());
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
}

BENCHMARK(BM_DesktopHomePage30Rows);
BENCHMARK(BM_DesktopHomePage30RowsVisitor);
BENCHMARK(BM_MobileHomePage30Rows);
BENCHMARK(BM_DesktopHomePage30RowsFreshOutput);
BENCHMARK(BM_ExecuteOnly);
BENCHMARK(BM_ParseAndRender);

}  // namespace
}  // namespace tarnwick::view

BENCHMARK_MAIN();
