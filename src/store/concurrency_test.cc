// Readers and the writer at the same time: readers are never blocked, each
// keeps its snapshot, and pages a reader can see are not reused under it.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/check.h"
#include "store/store.h"
#include "store/test_util.h"

namespace tarnwick::store {
namespace {

using testing::TempDir;

constexpr int kKeys = 400;

std::string Key(int i) { return "key" + std::to_string(1000 + i); }
// Every key of generation g holds the same value, so a reader can tell a
// consistent snapshot (one generation throughout) from a torn one.
std::string Value(uint64_t g, int i) {
  return std::to_string(g) + ":" + std::string(static_cast<size_t>(20 + (g + i) % 200), 'x');
}

Status WriteGeneration(Db& db, uint64_t g) {
  return db.Update([g](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("gen"));
    for (int i = 0; i < kKeys; i++) RETURN_IF_ERROR(b->Put(Key(i), Value(g, i)));
    RETURN_IF_ERROR(b->SetSequence(g));
    return Status::OK();
  });
}

// Reads the whole bucket; returns the generation or -1 when torn.
int64_t ReadGeneration(Tx& tx) {
  Bucket* b = tx.GetBucket("gen");
  if (b == nullptr) return -1;
  uint64_t g = b->Sequence();
  Cursor* c = b->NewCursor();
  int i = 0;
  for (auto item = c->First(); item; item = c->Next(), i++) {
    if (i >= kKeys || item->key != Key(i) || item->value != Value(g, i)) return -1;
  }
  return i == kKeys ? static_cast<int64_t>(g) : -1;
}

TEST(ConcurrencyTest, ReadersSeeWholeGenerationsWhileWriterCommits) {
  TempDir dir;
  std::string path = dir.File("c.db");
  auto db = std::move(Db::Open(path).value());
  ASSERT_TRUE(WriteGeneration(*db, 1).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; t++) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        auto tx = db->Begin(false);
        if (!tx.ok()) {
          torn++;
          return;
        }
        int64_t g = ReadGeneration(**tx);
        // Generations only move forward, and never mix.
        if (g < last) torn++;
        last = g;
        // Point lookups in the same snapshot agree with the walk.
        Bucket* b = (*tx)->GetBucket("gen");
        if (b->Get(Key(7)) != std::optional<std::string_view>(Value(b->Sequence(), 7))) torn++;
        (*tx)->Rollback();
        reads++;
      }
    });
  }
  constexpr uint64_t kGenerations = 40;
  for (uint64_t g = 2; g <= kGenerations; g++) ASSERT_TRUE(WriteGeneration(*db, g).ok());
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(db->Close().ok());
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(path, &problems).ok());
  EXPECT_TRUE(problems.empty());
}

TEST(ConcurrencyTest, OpenReaderKeepsItsSnapshotAndItsPages) {
  TempDir dir;
  std::string path = dir.File("s.db");
  auto db = std::move(Db::Open(path).value());
  ASSERT_TRUE(WriteGeneration(*db, 1).ok());

  // A reader opened now must see generation 1 to the end, although every
  // page of it is replaced (and freed) many times while it stays open.
  auto old_reader = db->Begin(false);
  ASSERT_TRUE(old_reader.ok());
  uint64_t high_before = db->GetStats().high_water;
  for (uint64_t g = 2; g <= 30; g++) {
    ASSERT_TRUE(WriteGeneration(*db, g).ok());
    ASSERT_EQ(ReadGeneration(**old_reader), 1) << "snapshot changed under the reader at " << g;
  }
  EXPECT_EQ(db->GetStats().open_readers, 1u);
  // The file had to grow because the old pages were held back.
  uint64_t high_held = db->GetStats().high_water;
  EXPECT_GT(high_held, high_before);
  (*old_reader)->Rollback();

  // With no reader left, freed pages are reused: the file stops growing.
  for (uint64_t g = 31; g <= 60; g++) ASSERT_TRUE(WriteGeneration(*db, g).ok());
  EXPECT_LE(db->GetStats().high_water, high_held + 2);
}

TEST(ConcurrencyTest, WritersTakeTurns) {
  TempDir dir;
  auto db = std::move(Db::Open(dir.File("w.db")).value());
  std::vector<std::thread> writers;
  constexpr int kThreads = 4, kEach = 10;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&db] {
      for (int i = 0; i < kEach; i++) {
        Status s = db->Update([](Tx& tx) -> Status {
          ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("n"));
          return b->NextSequence().status();
        });
        EXPECT_TRUE(s.ok()) << s.message();
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(db->View([](Tx& tx) {
                  EXPECT_EQ(tx.GetBucket("n")->Sequence(), uint64_t{kThreads * kEach});
                  return Status::OK();
                }).ok());
}

TEST(ConcurrencyTest, CloseWaitsForOpenTransactions) {
  TempDir dir;
  auto db = std::move(Db::Open(dir.File("close.db")).value());
  ASSERT_TRUE(WriteGeneration(*db, 1).ok());
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(db->Close().ok());
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(ReadGeneration(**tx), 1);  // the mapping is still there
  (*tx)->Rollback();
  closer.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace tarnwick::store
