// libFuzzer target: ContentFmt of any bytes must give only text and the
// formatter's own markup (see util/content_fmt_html_check.h), and NoCommentFmt
// and GetMention must not crash.
//
//   clang: configure with -DTARNWICK_BUILD_FUZZ=ON, build content_fmt_fuzz,
//   run: content_fmt_fuzz -dict=tests/fuzz/content_fmt.dict -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/content_fmt.h"
#include "util/content_fmt_html_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every third address has a count, so that the badge markup is checked too.
  tarnwick::util::ClickLookup clicks = [](const std::vector<std::string>& keys) {
    tarnwick::util::ClickCounts counts(keys.size());
    for (size_t i = 0; i < keys.size(); i += 3) counts[i] = i * 1000 + 7;
    return counts;
  };
  for (const std::string& html : {tarnwick::util::ContentFmt(text, clicks),
                                  tarnwick::util::ContentRich(text, clicks)}) {
    std::string fault = tarnwick::util::testing::CheckFormatterHtml(html);
    if (!fault.empty()) {
      std::fprintf(stderr, "foreign markup: %s\n", fault.c_str());
      std::abort();
    }
  }
  tarnwick::util::NoCommentFmt(text);
  tarnwick::util::GetMention(text, {"bob"});
  return 0;
}
