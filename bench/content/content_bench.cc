// ContentFmt of a 5 KB topic body with links, mentions, code blocks and
// images. Click counts come from a fixed table, so the store read is not
// part of the figure. Target: under 20 microseconds per body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/content_fmt.h"

namespace {

std::string Body() {
  // About 1 KB per section, five sections.
  const std::string section =
      "Thanks @alice and @李四 for the review. The patch is at "
      "https://code.example/project/pull/1234?tab=files&view=split, and the logs at "
      "https://logs.example/run/98765.\n"
      "Here is the screenshot: https://img.example/shots/2024/screen_01.png\n\n"
      "```cpp\nint Add(int a, int b) {\n  return a + b;  // a < b && b > 0\n}\n```\n"
      "As @bob said, the old behaviour (see https://wiki.example/Design_Notes) was "
      "different: we now keep the first line and drop the rest. 这是一段中文说明，"
      "用来检查多字节字符的处理速度。Another picture: https://img.example/a/b/c.jpeg\n"
      "Plain text follows to fill the section with ordinary words, punctuation; quotes "
      "\"like these\" and 'these', numbers 1, 2, 3 and an email-like x@y that is no "
      "mention. The quick brown fox jumps over the lazy dog again and again and again.\n\n";
  std::string body;
  while (body.size() < 5 * 1024) body += section;
  return body;
}

void BM_ContentFmt(benchmark::State& state) {
  const std::string body = Body();
  tarnwick::util::ClickLookup clicks = [](const std::vector<std::string>& keys) {
    tarnwick::util::ClickCounts counts(keys.size());
    for (size_t i = 0; i < keys.size(); i += 2) counts[i] = 42;
    return counts;
  };
  for (auto _ : state) {
    std::string html = tarnwick::util::ContentFmt(body, clicks);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ContentFmt)->Unit(benchmark::kMicrosecond);

void BM_ContentFmtPlain(benchmark::State& state) {
  // Text without any markup: the passes that always run.
  std::string body;
  while (body.size() < 5 * 1024) body += "Plain words and more plain words, line after line.\n";
  tarnwick::util::ClickLookup clicks;
  for (auto _ : state) {
    std::string html = tarnwick::util::ContentFmt(body, clicks);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ContentFmtPlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
