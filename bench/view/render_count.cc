// Renders the benchmark page a given number of times from the cached set,
// for counting instructions without timing noise:
//
//   valgrind --tool=callgrind render_count desktop 0
//   valgrind --tool=callgrind render_count desktop 1000
//
// The difference of the two totals, divided by 1000, is the cost of one
// cached page (file checks and execution).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "view/set_cache.h"
#include "view/testing/sample_page.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  using namespace tarnwick::view;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s desktop|mobile COUNT\n", argv[0]);
    return 2;
  }
  const std::string set = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const std::vector<std::string> files = {"layout.html", "example.html"};
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  Value data = testing::SamplePageData(30, true);
  std::string out;
  Status st = cache.Render(set, files, data, &out);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  size_t bytes = 0;
  for (long i = 0; i < count; ++i) {
    out.clear();
    st = cache.Render(set, files, data, &out);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
      return 1;
    }
    bytes += out.size();
  }
  std::printf("%zu bytes\n", bytes);
  return 0;
}
