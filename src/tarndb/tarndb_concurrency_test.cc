// Several threads sharing one DB: writers are serialised, readers see whole
// transactions only.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarndb/tarndb.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::tarndb {
namespace {

// Three writers and two readers share one DB. The readers count every inconsistent view they see
// in torn, which must stay 0.
TEST(TarndbConcurrencyTest, WritersAndReadersShareOneDb) {
  tarnwick::testing::TempDir dir("tarndb_conc.");
  auto opened = DB::Open(dir.File("forum.db"));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  DB& db = **opened;

  constexpr int kWriters = 3;
  constexpr int kOpsPerWriter = 40;
  // The readers loop until all the writers have joined.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Every writer step puts a record and moves its timeline entry in
        // one Zset each; a sorted set must always show each member once.
        Reply page = db.Zrscan("timeline", "", "", 0);
        std::vector<std::string> members;
        page.KvEach([&](const BS& k, const BS&) { members.push_back(k.String()); });
        std::sort(members.begin(), members.end());
        if (std::adjacent_find(members.begin(), members.end()) != members.end()) ++torn;
        Reply count = db.Hget("count", "n");
        // Hincr always stores 8 bytes, so any other length would mean a write was partly visible.
        if (count.OK() && count.Bytes().size() != 8) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kOpsPerWriter; ++i) {
        // Writers interleave, but each id comes from its own committed transaction, so the ids are
        // distinct and every Hset adds a new key.
        auto id = db.HnextSequence("article");
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(db.Hset("article", I2b(*id), "record").ok());
        // Each writer reuses one member and moves it to its latest id, so the set ends with
        // exactly kWriters members.
        ASSERT_TRUE(db.Zset("timeline", "member" + std::to_string(w), *id).ok());
        ASSERT_TRUE(db.Hincr("count", "n", 1).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // done is set only after every writer has joined, so the readers keep checking during all the
  // writes.
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  // 3 writers times 40 steps gives 120 increments, 120 sequence steps and 120 article keys.
  EXPECT_EQ(db.Hget("count", "n").Uint64(), uint64_t{kWriters * kOpsPerWriter});
  EXPECT_EQ(db.Hsequence("article"), uint64_t{kWriters * kOpsPerWriter});
  EXPECT_EQ(db.Hscan("article", "", 0).KvLen(), size_t{kWriters * kOpsPerWriter});
  EXPECT_EQ(db.Zscan("timeline", "", "", 0).KvLen(), size_t{kWriters});
  EXPECT_TRUE(db.Close().ok());
}

}  // namespace
}  // namespace tarnwick::tarndb
