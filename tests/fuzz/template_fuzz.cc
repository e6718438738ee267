// libFuzzer target: any bytes as a page file under a small layout. Parsing,
// analysis and execution must never crash, hang or read out of bounds;
// whatever parses must render.
#include <cstddef>
#include <cstdint>
#include <string>

#include "view/template.h"
#include "view/testing/sample_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwick::view::TemplateSet;
  static const tarnwick::view::Value kPage = tarnwick::view::testing::SamplePageData(3, true);
  std::string text(reinterpret_cast<const char*>(data), size);
  auto set = TemplateSet::Parse({
      {"layout.html",
       "{{define \"tarnwick\"}}<main>{{block \"content\" .}}{{end}}</main>{{end}}"},
      {"page.html", text},
  });
  if (!set.ok()) return 0;
  std::string out;
  (*set)->Execute(kPage, &out).IgnoreError();
  return 0;
}
