// ContentFmt, GetMention and the name checks from many threads at once,
// starting cold so that the first uses of the compiled patterns race too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/content_fmt.h"
#include "util/string_check.h"

namespace tarnwick::util {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 50;

TEST(ContentFmtConcurrencyTest, SameResultsOnEveryThread) {
  const std::vector<std::string> inputs = {
      "thanks @alice see https://host.example/a and https://host.example/pic/cat.png",
      "intro\n```\nif (a < b) {}\n```\noutro @bob",
      "v https://" + std::string(kVideoPlayerHost) + "/player.php/sid/XM=/v.swf",
      "plain text\n\nwith paragraphs",
  };
  // Every key gets a count of 5, so a thread's output does not depend on which keys it asks for.
  ClickLookup clicks = [](const std::vector<std::string>& keys) {
    return ClickCounts(keys.size(), uint64_t{5});
  };

  // Threads spin on this flag so that all of them start together and race on the first uses of the
  // compiled patterns.
  std::atomic<bool> go{false};
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (const std::string& in : inputs) {
          std::string out = ContentFmt(in, clicks);
          for (const std::string& name : GetMention(in, {})) out += "|" + name;
          out += IsUserName("bob_smith") ? "|name" : "|no name";
          // Round 0 records each thread's outputs, and later rounds must reproduce them. In round
          // 0 the check below compares the value just pushed with itself.
          if (round == 0) results[t].push_back(out);
          // Since `in` refers into `inputs`, &in - inputs.data() is its index, e.g. 2 for the
          // video input.
          EXPECT_EQ(out, results[t][&in - inputs.data()]);
        }
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  // Thread 0's recorded outputs are the reference for every other thread.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]);
}

}  // namespace
}  // namespace tarnwick::util
