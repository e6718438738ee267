// Cost of routing a request through the site table, and of the captcha
// operations a login page and its image cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/router.h"
#include "router/routes.h"
#include "util/captcha.h"

namespace tarnwick::router {
namespace {

RouteMatcher SiteMatcher() {
  RouteMatcher m;
  for (const RouteSpec& r : SiteRoutes()) m.Add(r.pattern, r.methods).IgnoreError();
  return m;
}

// Paths from the front, the middle and the end of the table, plus a miss.
void BM_MatchSiteTable(benchmark::State& state) {
  RouteMatcher m = SiteMatcher();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/"},
      {"GET", "/t/123456"},
      {"POST", "/admin/comment/edit/5/3"},
      {"GET", "/favicon.ico"},
      {"GET", "/tag/%E4%B8%AD%E6%96%87"},
      {"GET", "/no/such/page"},
  };
  size_t i = 0;
  for (auto _ : state) {
    const auto& [method, path] = requests[i++ % requests.size()];
    benchmark::DoNotOptimize(m.Match(method, path));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchSiteTable);

void BM_CaptchaNewVerify(benchmark::State& state) {
  Captcha c;
  for (auto _ : state) {
    std::string id = c.New();
    benchmark::DoNotOptimize(c.Verify(id, "000000"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptchaNewVerify);

// A full store: every New evicts the oldest id.
void BM_CaptchaNewWhenFull(benchmark::State& state) {
  Captcha c;
  for (size_t i = 0; i < kCaptchaMaxLive; ++i) c.New();
  for (auto _ : state) benchmark::DoNotOptimize(c.New());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptchaNewWhenFull);

void BM_CaptchaDrawPng(benchmark::State& state) {
  uint64_t seed = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> png = DrawCaptchaPng("372915", kCaptchaWidth, kCaptchaHeight, seed++);
    bytes += png->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["png_bytes"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_CaptchaDrawPng);

}  // namespace
}  // namespace tarnwick::router

BENCHMARK_MAIN();
