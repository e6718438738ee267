// Randomised test of the engine against an in-memory model: many keys, small
// and large values (overflow pages), deletes that force merges, nested
// buckets, sequences, rollbacks and reopening; after every commit the file
// passes Check() and, regularly, its whole content equals the model.

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "store/check.h"
#include "store/store.h"
#include "store/test_util.h"

namespace tarnwick::store {
namespace {

// Mirror of one bucket. Plain keys live in kv and nested buckets in children. The test never lets
// a name appear in both: a put whose key names a child is skipped, and so is opening a child whose
// name is a plain key.
struct ModelBucket {
  std::map<std::string, std::string> kv;
  std::map<std::string, ModelBucket> children;
  uint64_t sequence = 0;
};

// A failing Check() call stops only this helper. Each reported problem becomes its own non-fatal
// failure, so every inconsistency in the file is listed.
void ExpectCheckClean(const std::string& path) {
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(path, &problems).ok());
  for (const auto& p : problems) ADD_FAILURE() << p;
}

// Compares bucket `b` with `m`: forward and backward cursor walks, gets,
// seeks, sequences, nested buckets.
void ExpectSame(Bucket* b, const ModelBucket& m, std::mt19937& rng, const std::string& where) {
  ASSERT_NE(b, nullptr) << where;
  EXPECT_EQ(b->Sequence(), m.sequence) << where;
  // The expected items in order: plain keys and nested buckets together.
  std::map<std::string, const std::string*> items;
  // A nested bucket is stored as nullptr. The cursor's is_bucket flag can then be checked against
  // the null pointer, and only plain values are compared byte for byte.
  for (const auto& [k, v] : m.kv) items[k] = &v;
  for (const auto& [k, c] : m.children) items[k] = nullptr;

  // One cursor serves the forward walk, the backward walk and all seeks.
  Cursor* c = b->NewCursor();
  auto it = items.begin();
  // `it` advances in step with the cursor. An extra cursor item hits the ASSERT_NE before `it` is
  // dereferenced.
  for (auto item = c->First(); item; item = c->Next(), ++it) {
    ASSERT_NE(it, items.end()) << where << ": extra key " << item->key;
    ASSERT_EQ(item->key, it->first) << where;
    ASSERT_EQ(item->is_bucket, it->second == nullptr) << where << " " << it->first;
    if (it->second) {
      ASSERT_EQ(item->value, *it->second) << where << " " << it->first;
    }
  }
  ASSERT_EQ(it, items.end()) << where << ": missing keys";

  auto rit = items.rbegin();
  for (auto item = c->Last(); item; item = c->Prev(), ++rit) {
    ASSERT_NE(rit, items.rend()) << where;
    ASSERT_EQ(item->key, rit->first) << where;
  }
  ASSERT_EQ(rit, items.rend()) << where;

  for (const auto& [k, v] : m.kv) {
    auto got = b->Get(k);
    ASSERT_TRUE(got.has_value()) << where << " " << k;
    ASSERT_EQ(*got, v) << where << " " << k;
  }
  // Seeks at random probes, with a step in both directions from there.
  for (int i = 0; i < 20; i++) {
    // Probes come from the same "k" + number space as the random puts, so many land exactly on a
    // key. Keys compare as strings ("k100" < "k2"). "child…" names sort before every "k" key and
    // appended "m…" keys after them, so a probe beyond the last "k" key must seek to the first "m"
    // key.
    std::string probe = "k" + std::to_string(rng() % 30000);
    auto want = items.lower_bound(probe);
    auto got = c->Seek(probe);
    if (want == items.end()) {
      ASSERT_FALSE(got.has_value()) << where << " seek " << probe;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << " seek " << probe;
    ASSERT_EQ(got->key, want->first) << where << " seek " << probe;
    auto next = c->Next();
    auto want_next = std::next(want);
    ASSERT_EQ(next.has_value(), want_next != items.end());
    if (next) {
      ASSERT_EQ(next->key, want_next->first);
    }
    // Next() moved the cursor, so it seeks again before testing Prev() from the sought position.
    c->Seek(probe);
    auto prev = c->Prev();
    ASSERT_EQ(prev.has_value(), want != items.begin());
    if (prev) {
      ASSERT_EQ(prev->key, std::prev(want)->first);
    }
  }
  for (const auto& [k, child] : m.children) {
    ExpectSame(b->GetBucket(k), child, rng, where + "/" + k);
  }
}

// The top-level cursor must list exactly the model's bucket names, each flagged as a bucket. Then
// every bucket is compared recursively.
void ExpectDbSame(Db& db, const std::map<std::string, ModelBucket>& top, std::mt19937& rng) {
  ASSERT_TRUE(db.View([&](Tx& tx) {
                  Cursor* c = tx.NewCursor();
                  auto it = top.begin();
                  for (auto item = c->First(); item; item = c->Next(), ++it) {
                    EXPECT_NE(it, top.end());
                    // EXPECT_NE does not stop the loop, so the break keeps `it` from being
                    // dereferenced at end().
                    if (it == top.end()) break;
                    EXPECT_EQ(item->key, it->first);
                    EXPECT_TRUE(item->is_bucket);
                  }
                  EXPECT_EQ(it, top.end());
                  for (const auto& [name, m] : top) ExpectSame(tx.GetBucket(name), m, rng, name);
                  return Status::OK();
                }).ok());
}

// One value in 20 is 1000–3999 bytes, one in 20 is 5000–16999 bytes (more than a page at both
// tested sizes), and one in 20 is empty. The rest are 0–59 bytes. All values use lowercase
// letters.
std::string RandomValue(std::mt19937& rng) {
  size_t n;
  switch (rng() % 20) {
    case 0: n = 1000 + rng() % 3000; break;   // several per page
    case 1: n = 5000 + rng() % 12000; break;  // overflow pages
    case 2: n = 0; break;
    default: n = rng() % 60;
  }
  std::string v(n, 'a');
  for (auto& ch : v) ch = static_cast<char>('a' + rng() % 26);
  return v;
}

// The parameter is the page size. It also seeds the generator, so each page size replays a fixed
// operation sequence.
class ModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ModelTest, RandomOperationsMatchModel) {
  testing::TempDir dir;
  std::string path = dir.File("model.db");
  Options opts;
  opts.page_size = GetParam();
  auto db_or = Db::Open(path, opts);
  ASSERT_TRUE(db_or.ok()) << db_or.status().message();
  std::unique_ptr<Db> db = std::move(db_or.value());

  std::mt19937 rng(GetParam() * 7919 + 1);
  std::map<std::string, ModelBucket> top;
  // Bytes 0x1e and 0x1f sort below 'a', so these two names come before "alpha" in the top-level
  // order.
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "\x1e" "hash", "\x1f" "z"};

  uint64_t appended = 0;
  constexpr int kTxs = 400;
  for (int t = 0; t < kTxs; t++) {
    // Changes go to this copy. It replaces `top` only on commit, so a rollback leaves the model
    // untouched.
    auto next = top;  // the model after this tx, if it commits
    auto tx_or = db->Begin(true);
    ASSERT_TRUE(tx_or.ok());
    Tx& tx = **tx_or;
    // Transactions 0, 20, 40, … run 1–2000 operations. The others run 1–40.
    int ops = 1 + static_cast<int>(rng() % (t % 20 == 0 ? 2000 : 40));
    for (int i = 0; i < ops; i++) {
      const std::string& name = names[rng() % names.size()];
      int op = static_cast<int>(rng() % 100);
      // Dropping a top-level bucket has a chance of 1/100 × 1/50 = 1/5000 per operation.
      if (op == 0 && rng() % 50 == 0) {
        // Drop a whole top-level bucket.
        Status s = tx.DeleteBucket(name);
        if (next.count(name)) {
          ASSERT_TRUE(s.ok()) << s.message();
          next.erase(name);
        } else {
          ASSERT_EQ(s.message(), kErrBucketNotFound);
        }
        continue;
      }
      auto b_or = tx.CreateBucketIfNotExists(name);
      ASSERT_TRUE(b_or.ok()) << b_or.status().message();
      Bucket* b = *b_or;
      // operator[] creates the model bucket, just as CreateBucketIfNotExists did in the file.
      ModelBucket* m = &next[name];
      // Sometimes work in a nested bucket instead.
      if (op < 30) {
        std::string child = "child" + std::to_string(rng() % 3);
        if (op < 4 && rng() % 4 == 0) {
          Status s = b->DeleteBucket(child);
          ASSERT_EQ(s.ok(), m->children.count(child) == 1) << s.message();
          m->children.erase(child);
          continue;
        }
        if (m->kv.count(child)) continue;  // a plain key of that name
        auto c_or = b->CreateBucketIfNotExists(child);
        ASSERT_TRUE(c_or.ok()) << c_or.status().message();
        b = *c_or;
        m = &m->children[child];
      }
      int what = static_cast<int>(rng() % 100);
      if (what < 65) {
        // One put in three appends after every key so far ("m" + a rising
        // counter), which fills pages whole instead of splitting them.
        std::string key;
        // The counter grows by 1–3, so appended keys strictly rise. Ten zero-padded digits make
        // string order match numeric order, so "m0000000003" sorts before "m0000000010".
        if (rng() % 3 == 0) {
          appended += 1 + rng() % 3;
          char buf[24];
          std::snprintf(buf, sizeof buf, "m%010llu", static_cast<unsigned long long>(appended));
          key = buf;
        } else {
          key = "k" + std::to_string(rng() % 30000);
        }
        // Writing a plain value under a nested bucket's name is not modelled, so it is skipped.
        if (m->children.count(key)) continue;
        std::string value = RandomValue(rng);
        ASSERT_TRUE(b->Put(key, value).ok());
        m->kv[key] = value;
      } else if (what < 81) {
        // Delete a run of existing keys (forces merges).
        if (m->kv.empty()) continue;
        auto it = m->kv.lower_bound("k" + std::to_string(rng() % 30000));
        // For what in 65..79 one key is deleted. Only what == 80 deletes a run of 0–59 keys.
        int run = what < 80 ? 1 : static_cast<int>(rng() % 60);
        Cursor* c = b->NewCursor();
        // Half the deletes go through a cursor, but only when a starting key exists.
        if (rng() % 2 && it != m->kv.end()) {
          // Through a cursor.
          auto item = c->Seek(it->first);
          for (int r = 0; r < run && item; r++) {
            // Nested buckets are stepped over yet still count toward `run`.
            if (item->is_bucket) {
              item = c->Next();
              continue;
            }
            ASSERT_TRUE(c->Delete().ok());
            m->kv.erase(std::string(item->key));
            item = c->Next();
          }
        } else {
          for (int r = 0; r < run && it != m->kv.end(); r++) {
            ASSERT_TRUE(b->Delete(it->first).ok());
            // erase returns the following model key, so the loop deletes consecutive keys in
            // order.
            it = m->kv.erase(it);
          }
        }
      } else if (what < 93) {
        auto seq = b->NextSequence();
        ASSERT_TRUE(seq.ok());
        // NextSequence must return the previous value plus one.
        ASSERT_EQ(*seq, ++m->sequence);
      } else {
        // The value is a random 32-bit number, which is what mt19937 yields.
        uint64_t v = rng();
        ASSERT_TRUE(b->SetSequence(v).ok());
        m->sequence = v;
      }
    }
    // One transaction in ten is rolled back instead of committed.
    if (rng() % 10 == 0) {
      tx.Rollback();
    } else {
      Status s = tx.Commit();
      ASSERT_TRUE(s.ok()) << s.message();
      top = std::move(next);
    }
    // The transaction is released before Check() opens the file by its path.
    tx_or.value().reset();
    ExpectCheckClean(path);
    // An ASSERT inside a helper returns only from that helper, so the test checks HasFailure
    // itself and stops.
    if (::testing::Test::HasFailure()) return;
    // A full comparison runs at t = 0, 25, …, 375 and on the last transaction.
    if (t % 25 == 0 || t == kTxs - 1) {
      ExpectDbSame(*db, top, rng);
      if (::testing::Test::HasFailure()) return;
    }
    // The database reopens after t = 59, 119, …. It reopens without options, so the page size must
    // come from the file itself.
    if (t % 60 == 59) {
      ASSERT_TRUE(db->Close().ok());
      db.reset();
      auto again = Db::Open(path);
      ASSERT_TRUE(again.ok()) << again.status().message();
      db = std::move(again.value());
    }
  }
  ExpectDbSame(*db, top, rng);
  auto st = GetFileStats(path);
  ASSERT_TRUE(st.ok());
  // The run must have exercised deep trees, overflow pages and page reuse.
  EXPECT_GE(st->depth, 3);
  EXPECT_GT(st->overflow_pages, 0u);
  EXPECT_GT(st->free_pages, 0u);
}

// At 1024-byte pages the same values cause more splits and overflow pages than at 4096.
INSTANTIATE_TEST_SUITE_P(PageSizes, ModelTest, ::testing::Values(4096u, 1024u));

}  // namespace
}  // namespace tarnwick::store
