// The engine's behaviour as a user meets it: the bytes of new files, the
// error texts, corrupt and foreign files, the file lock, copies.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "store/check.h"
#include "store/freelist.h"
#include "store/page.h"
#include "store/store.h"
#include "store/test_util.h"

namespace tarnwick::store {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns nullptr instead of aborting when Open fails, after recording a non-fatal failure that
// carries the store's error text; callers follow it with ASSERT_TRUE(db) or dereference it
// directly.
std::unique_ptr<Db> MustOpen(const std::string& path, Options opts = {}) {
  auto db = Db::Open(path, opts);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db.value()) : nullptr;
}

// Check's own Status must be OK even for a damaged file; the problems it lists are what the tests
// compare against empty.
std::vector<std::string> Problems(const std::string& path) {
  std::vector<std::string> problems;
  EXPECT_TRUE(Check(path, &problems).ok());
  return problems;
}

// Skips the page header of meta page `page`. The offset is only right when the file really uses
// `page_size`-byte pages (4096 unless given).
Meta MetaAt(const std::string& file, int page, uint32_t page_size = 4096) {
  return Meta::Decode(file.data() + page * page_size + kPageHeaderSize);
}

// The whole put runs in one Update, so any error rolls it back and comes back as the returned
// Status.
Status PutOne(Db& db, std::string_view bucket, std::string_view key, std::string_view value) {
  return db.Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists(bucket));
    return b->Put(key, value);
  });
}

// ---- file format ----

TEST(FormatTest, NewFileIsFourPages) {
  TempDir dir;
  std::string path = dir.File("new.db");
  // The page size is fixed so that the byte offsets below are exact.
  auto db = MustOpen(path, Options{.page_size = 4096});
  ASSERT_TRUE(db);
  std::string file = ReadFile(path);
  // 16384 = 4 × 4096: two meta pages, the freelist on page 2 and the empty root leaf on page 3.
  ASSERT_EQ(file.size(), 16384u);
  // Both metas describe the same empty tree and differ only in txid: 0 on page 0 and 1 on page 1.
  for (int i = 0; i < 2; i++) {
    Meta m = MetaAt(file, i);
    EXPECT_TRUE(m.Validate().empty());
    EXPECT_EQ(m.txid, uint64_t(i));
    EXPECT_EQ(m.root, 3u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.pgid, 4u);
    EXPECT_EQ(m.page_size, 4096u);
    // Every page header starts with its own page id at offset 0, followed by 16-bit flags at
    // offset 8 and a 16-bit count at offset 10.
    EXPECT_EQ(Load64(file.data() + i * 4096), uint64_t(i));
    EXPECT_EQ(Load16(file.data() + i * 4096 + 8), kMetaPageFlag);
  }
  // A count of zero on page 2 means the freelist is empty, and a count of zero on page 3 means the
  // root leaf holds no keys yet.
  EXPECT_EQ(Load16(file.data() + 2 * 4096 + 8), kFreelistPageFlag);
  EXPECT_EQ(Load16(file.data() + 2 * 4096 + 10), 0);
  EXPECT_EQ(Load16(file.data() + 3 * 4096 + 8), kLeafPageFlag);
  EXPECT_EQ(Load16(file.data() + 3 * 4096 + 10), 0);
  EXPECT_TRUE(Problems(path).empty());
  // The shipped empty database is byte for byte what we create.
  std::string shipped = ReadFile(std::string(TARNWICK_SHARED_DIR) + "/fixtures/store/empty.db");
  EXPECT_EQ(shipped, file);
}

// Each commit writes its meta to page txid % 2. The first commit has txid 2 and lands on page 0,
// leaving page 1 at txid 1. The next has txid 3 and overwrites page 1, so the previous meta always
// survives.
TEST(FormatTest, MetaPagesAlternate) {
  TempDir dir;
  std::string path = dir.File("alt.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(PutOne(*db, "b", "k", "v").ok());
  std::string file = ReadFile(path);
  EXPECT_EQ(MetaAt(file, 0).txid, 2u);
  EXPECT_EQ(MetaAt(file, 1).txid, 1u);
  ASSERT_TRUE(PutOne(*db, "b", "k", "w").ok());
  file = ReadFile(path);
  EXPECT_EQ(MetaAt(file, 0).txid, 2u);
  EXPECT_EQ(MetaAt(file, 1).txid, 3u);
  // GetStats reports the newest meta, the one with the larger txid.
  EXPECT_EQ(db->GetStats().txid, 3u);
  EXPECT_TRUE(Problems(path).empty());
}

TEST(FormatTest, SmallBucketIsInline) {
  TempDir dir;
  std::string path = dir.File("inline.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
                  ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("small"));
                  for (int i = 0; i < 10; i++) RETURN_IF_ERROR(b->Put("key" + std::to_string(i), "v"));
                  return Status::OK();
                }).ok());
  std::string file = ReadFile(path);
  // There has been exactly one commit (txid 2), so page 0 holds the current meta.
  Meta m = MetaAt(file, 0);
  PageView root = PageView::Make(file.data() + m.root * 4096, 4096);
  ASSERT_TRUE(root.valid());
  ASSERT_TRUE(root.IsLeaf());
  // The top-level leaf holds a single element, the bucket "small", flagged as a bucket rather than
  // a plain value.
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(root.Key(0), "small");
  EXPECT_EQ(root.LeafFlags(0), kBucketLeafFlag);
  BucketHeader h;
  // A bucket root of 0 marks an inline bucket; its whole leaf page image is then carried inside
  // the bucket header's value.
  ASSERT_TRUE(BucketHeader::Decode(root.Value(0), &h));
  EXPECT_EQ(h.root, 0u);
  PageView inl = PageView::Make(h.inline_page.data(), h.inline_page.size());
  ASSERT_TRUE(inl.valid());
  EXPECT_EQ(inl.count, 10);
  EXPECT_EQ(inl.Key(3), "key3");
  EXPECT_EQ(inl.Value(3), "v");
  // 16-byte header plus 10 elements of 16 + 4 + 1 bytes.
  EXPECT_EQ(h.inline_page.size(), 16u + 10 * 21);
  // Only the root leaf and the freelist were added: 4 + 2 pages in use.
  EXPECT_EQ(m.pgid, 6u);
  EXPECT_TRUE(Problems(path).empty());
}

TEST(FormatTest, BucketLeavesInlineFormWhenItGrowsAndReturnsWhenItShrinks) {
  TempDir dir;
  std::string path = dir.File("grow.db");
  auto db = MustOpen(path);
  // Finds the newest meta, decodes the header of the first top-level element ("b" is the only
  // bucket) and returns its root page id, which is 0 while the bucket is inline.
  auto root_of = [&]() {
    uint64_t root = 0;
    EXPECT_TRUE(db->View([&](Tx& tx) {
                    Cursor* c = tx.NewCursor();
                    (void)c->First();
                    return Status::OK();
                  }).ok());
    std::string file = ReadFile(path);
    Meta m0 = MetaAt(file, 0), m1 = MetaAt(file, 1);
    // The newer of the two metas is the one with the larger txid, whichever page it sits on.
    Meta m = m0.txid > m1.txid ? m0 : m1;
    PageView p = PageView::Make(file.data() + m.root * 4096, 4096);
    BucketHeader h;
    EXPECT_TRUE(BucketHeader::Decode(p.Value(0), &h));
    root = h.root;
    return root;
  };
  // The test expects a single 2000-byte value to push the bucket out of inline form onto a root
  // page of its own.
  ASSERT_TRUE(PutOne(*db, "b", "a", std::string(2000, 'x')).ok());
  EXPECT_NE(root_of(), 0u);
  // Overwriting the value with five bytes is expected to bring the bucket back inline, so the root
  // reads 0 again.
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.GetBucket("b")->Put("a", "small"); }).ok());
  EXPECT_EQ(root_of(), 0u);
  EXPECT_TRUE(Problems(path).empty());
}

TEST(FormatTest, FreelistRoundTripsBothCountForms) {
  // The sizes straddle the 16-bit count field. Up to 65534 ids the count sits at offset 10; from
  // 65535 on that field holds 0xFFFF and the real count moves to the 64 bits at offset 16.
  for (size_t n : {0u, 3u, 65534u, 65535u, 70000u}) {
    Freelist fl;
    std::vector<uint64_t> ids;
    // Transaction 1 frees ids 10, 12, 14, …, two apart so that no two ids are adjacent. Release(1)
    // turns them from pending into free, so that they are encoded.
    for (size_t i = 0; i < n; i++) fl.Free(1, 10 + 2 * i, 1);
    fl.Release(1);
    std::vector<char> page(fl.EncodedSize());
    fl.Write(page.data());
    if (n >= 65535) {
      EXPECT_EQ(Load16(page.data() + 10), 0xFFFF) << n;
      EXPECT_EQ(Load64(page.data() + 16), n);
    } else {
      EXPECT_EQ(Load16(page.data() + 10), n);
    }
    Freelist back;
    ASSERT_TRUE(back.Read(page.data(), page.size(), 1u << 20).ok());
    EXPECT_EQ(back.FreeCount(), n);
    if (n > 0) {
      // Checks the largest id, 10 + 2(n − 1), which is 139998 for n = 70000, so the tail of the
      // list survived the round trip.
      EXPECT_TRUE(back.Contains(10 + 2 * (n - 1)));
    }
  }
}

TEST(FormatTest, FreelistAllocatesLowestConsecutiveRun) {
  Freelist fl;
  // Transaction 7 frees pages 3, 5, 6, 8, 9, 10 and 20. They stay pending, and cannot be
  // allocated, until Release has reached transaction 7.
  for (uint64_t id : {3, 5, 6, 8, 9, 10, 20}) fl.Free(7, id, 1);
  EXPECT_EQ(fl.Allocate(1), 0u) << "pending pages are not free yet";
  fl.Release(6);
  EXPECT_EQ(fl.Allocate(1), 0u) << "released only up to tx 6";
  fl.Release(7);
  // With all seven pages free, the lowest run of three is 8–10, so 8 is returned. Then 5–6 serves
  // a run of two. The remaining pages 3 and 20 contain no run of two, so 0 means none was found. A
  // single page then takes 3, which leaves only page 20.
  EXPECT_EQ(fl.Allocate(3), 8u);
  EXPECT_EQ(fl.Allocate(2), 5u);
  EXPECT_EQ(fl.Allocate(2), 0u);
  EXPECT_EQ(fl.Allocate(1), 3u);
  EXPECT_EQ(fl.FreeCount(), 1u);
}

// The last byte a branch, leaf or freelist page uses (from its start).
size_t UsedBytes(const char* page, size_t n) {
  // These are the flags at offset 8 and the element count at offset 10 of the page header.
  uint16_t flags = Load16(page + 8);
  uint16_t count = Load16(page + 10);
  if (flags == kFreelistPageFlag) {
    // In the overflow form an 8-byte count follows the header, then 8 bytes per id. For 70000 ids
    // that is 16 + 8 + 560000 bytes.
    if (count == kFreelistCountOverflow) return kPageHeaderSize + 8 + Load64(page + 16) * 8;
    // In the normal form the ids follow the header directly, 8 bytes each.
    return kPageHeaderSize + size_t{count} * 8;
  }
  PageView v = PageView::Make(page, n);
  // The element array follows the header, so even a page with no keys uses at least the header
  // plus its elements.
  size_t end = kPageHeaderSize + size_t{count} * kElementSize;
  for (int i = 0; i < v.count; i++) {
    std::string_view k = v.Key(i);
    // This is the end of the key, measured from the page start. For a leaf the value is taken to
    // follow its key directly, so its size is added.
    size_t stop = static_cast<size_t>(k.data() - page) + k.size();
    if (v.IsLeaf()) stop += v.Value(i).size();
    // Keeps the furthest end over all elements rather than the last element's end.
    end = std::max(end, stop);
  }
  return end;
}

TEST(FormatTest, UnusedBytesOfWrittenPagesAreZero) {
  TempDir dir;
  std::string path = dir.File("tails.db");
  auto db = MustOpen(path, Options{.page_size = 4096});
  // Many commits, so that page buffers are reused, with values of many
  // sizes (tails of all lengths, overflow pages) and deletes.
  for (int t = 0; t < 30; t++) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
                    for (int i = 0; i < 40; i++) {
                      // Keys come from 0..899 in an order that shifts every commit, so later
                      // commits overwrite and delete keys written by earlier ones.
                      std::string key = std::to_string((t * 37 + i * 101) % 900);
                      // Items 0, 9, 18, 27 and 36 of each commit are deletes; a missing key is no
                      // error.
                      if (i % 9 == 0) {
                        RETURN_IF_ERROR(b->Delete(key));
                        continue;
                      }
                      // Item 1 gets 6000 bytes, more than one 4096-byte page, so it needs a
                      // multi-page page. The other items get between 50 and 749 bytes.
                      size_t size = i == 1 ? 6000 : 50 + (t * i) % 700;
                      RETURN_IF_ERROR(b->Put(key, std::string(size, static_cast<char>('a' + i % 26))));
                    }
                    return Status::OK();
                  }).ok());
  }
  std::string file = ReadFile(path);
  Meta m0 = MetaAt(file, 0), m1 = MetaAt(file, 1);
  // Only pages below the larger high-water mark of the two metas are inspected.
  uint64_t pgid = std::max(m0.pgid, m1.pgid);
  for (int i = 0; i < 2; i++) {
    // On each meta page, every byte after the header and the encoded meta must be zero.
    std::string_view rest(file.data() + i * 4096 + kPageHeaderSize + kMetaSize,
                          4096 - kPageHeaderSize - kMetaSize);
    EXPECT_EQ(rest.find_first_not_of('\0'), std::string_view::npos) << "meta page " << i;
  }
  int checked = 0;
  // Starts after the two meta pages and advances by each page's span, so the continuation pages of
  // a multi-page page are not read as headers.
  for (uint64_t pg = 2; pg < pgid;) {
    const char* p = file.data() + pg * 4096;
    uint16_t flags = Load16(p + 8);
    // The 32-bit overflow field at offset 12 counts the extra pages, so the span is overflow + 1.
    uint64_t span = uint64_t{Load32(p + 12)} + 1;
    // A page counts as stale if its stored id does not match its position, if its span runs past
    // the high-water mark, or if its flags are none of the three page kinds.
    if (Load64(p) != pg || pg + span > pgid ||
        (flags != kBranchPageFlag && flags != kLeafPageFlag && flags != kFreelistPageFlag)) {
      pg++;  // a stale page: part of an old multi-page page
      continue;
    }
    size_t n = span * 4096;
    // The used byte count covers the whole span, so the zero check reaches the end of the last
    // continuation page.
    size_t used = UsedBytes(p, n);
    ASSERT_LE(used, n) << "page " << pg;
    std::string_view tail(p + used, n - used);
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string_view::npos) << "page " << pg;
    checked++;
    pg += span;
  }
  // Requiring more than 20 checked pages keeps the walk from passing by skipping nearly every page
  // as stale.
  EXPECT_GT(checked, 20);
  EXPECT_TRUE(Problems(path).empty());
}

TEST(FormatTest, KeyComparisonIsUnsignedByteOrder) {
  // Only the sign of a comparison is compared, because its magnitude may differ between
  // CompareKeys and string_view.
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  const std::string_view cases[][2] = {
      {"", ""},
      {"", "a"},
      {"a", "b"},
      {"\x01", "\xff"},
      {std::string_view("\x00", 1), "\x7f"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefgh", "abcdefgi"},
      {"abcdefgh", "abcdefghi"},
      {"abcdefgh\x80", "abcdefgh\x7f"},
      {"\x80" "bcdefgh", "\x7f" "bcdefghzz"},
      {"0000000012345678", "0000000012345679"},
      {"same-prefix-long-key-1", "same-prefix-long-key-10"},
  };
  for (const auto& c : cases) {
    // string_view::compare orders bytes as unsigned char, so it is the reference for unsigned byte
    // order, checked in both argument orders.
    EXPECT_EQ(sign(CompareKeys(c[0], c[1])), sign(c[0].compare(c[1]))) << c[0] << " / " << c[1];
    EXPECT_EQ(sign(CompareKeys(c[1], c[0])), sign(c[1].compare(c[0]))) << c[1] << " / " << c[0];
  }
  // The bytes are drawn from {0, 1, 2, 0xFF}, and b starts as a random prefix of a with a random
  // tail added. This makes equal prefixes, prefix-of relations and high-byte differences frequent.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; i++) {
    std::string a(rng() % 20, '\0'), b;
    for (char& ch : a) ch = static_cast<char>(rng() % 4 == 0 ? 0xff : rng() % 3);
    b = a.substr(0, rng() % (a.size() + 1));
    for (size_t n = rng() % 12; n > 0; n--) b.push_back(static_cast<char>(rng() % 3));
    EXPECT_EQ(sign(CompareKeys(a, b)), sign(std::string_view(a).compare(b)));
  }
}

// ---- operations and their errors ----

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database file in its own temporary directory, opened with default
  // options.
  void SetUp() override {
    path_ = dir_.File("t.db");
    db_ = MustOpen(path_);
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Db> db_;
};

TEST_F(StoreTest, ErrorTexts) {
  static char big[8];
  struct Case {
    const char* name;
    std::function<Status(Tx&)> op;
    std::string_view want;
  };
  // An empty `want` means the operation must succeed, since an OK Status has an empty message. The
  // key cases probe the limit exactly: 32768 bytes (kMaxKeySize) passes and 32769 fails.
  const Case cases[] = {
      {"empty key", [](Tx& tx) { return tx.GetBucket("b")->Put("", "v"); }, kErrKeyRequired},
      {"long key", [](Tx& tx) { return tx.GetBucket("b")->Put(std::string(32769, 'k'), "v"); },
       kErrKeyTooLarge},
      {"longest key is fine",
       [](Tx& tx) { return tx.GetBucket("b")->Put(std::string(32768, 'k'), "v"); }, ""},
      {"huge value",
       [](Tx& tx) {
         // The length 2147483647 is one above kMaxValueSize, so the size check must reject it.
         return tx.GetBucket("b")->Put("k", std::string_view(big, size_t{2147483647}));
       },
       kErrValueTooLarge},
      {"missing bucket", [](Tx& tx) { return tx.DeleteBucket("nope"); }, kErrBucketNotFound},
      {"missing nested bucket", [](Tx& tx) { return tx.GetBucket("b")->DeleteBucket("nope"); },
       kErrBucketNotFound},
      {"existing bucket", [](Tx& tx) { return tx.CreateBucket("b").status(); }, kErrBucketExists},
      {"nameless bucket", [](Tx& tx) { return tx.CreateBucket("").status(); },
       kErrBucketNameRequired},
      {"nameless if-missing",
       [](Tx& tx) { return tx.CreateBucketIfNotExists("").status(); }, kErrBucketNameRequired},
      {"put over bucket", [](Tx& tx) { return tx.GetBucket("b")->Put("nested", "v"); },
       kErrIncompatibleValue},
      {"delete a bucket as key", [](Tx& tx) { return tx.GetBucket("b")->Delete("nested"); },
       kErrIncompatibleValue},
      {"bucket over plain value",
       [](Tx& tx) { return tx.GetBucket("b")->CreateBucket("plain").status(); },
       kErrIncompatibleValue},
      {"delete plain value as bucket",
       [](Tx& tx) { return tx.GetBucket("b")->DeleteBucket("plain"); }, kErrIncompatibleValue},
      {"delete missing key is fine", [](Tx& tx) { return tx.GetBucket("b")->Delete("zzz"); }, ""},
  };
  // The bucket holds a nested bucket "nested" and a plain value "plain", so both directions of
  // "incompatible value" can be reached.
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                    RETURN_IF_ERROR(b->CreateBucket("nested").status());
                    return b->Put("plain", "p");
                  }).ok());
  for (const Case& c : cases) {
    // Each case runs in its own write transaction that is rolled back, so one case's changes, such
    // as the longest-key put, never reach the next.
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx.ok());
    Status s = c.op(**tx);
    EXPECT_EQ(s.message(), c.want) << c.name;
    (*tx)->Rollback();
  }
  // Nothing of the above changed the data.
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    // A plain value is not a bucket and a bucket is not a value: each lookup of
                    // the wrong kind yields nullptr or nullopt.
                    Bucket* b = tx.GetBucket("b");
                    EXPECT_EQ(b->Get("plain"), std::optional<std::string_view>("p"));
                    EXPECT_NE(b->GetBucket("nested"), nullptr);
                    EXPECT_EQ(b->GetBucket("plain"), nullptr);
                    EXPECT_EQ(b->Get("nested"), std::nullopt);
                    return Status::OK();
                  }).ok());
}

TEST_F(StoreTest, TransactionStateErrors) {
  auto ro = db_->Begin(false);
  ASSERT_TRUE(ro.ok());
  // A read-only transaction refuses every write with "tx not writable", Commit included. Once it
  // is rolled back, "tx closed" takes precedence.
  EXPECT_EQ((*ro)->CreateBucket("x").status().message(), kErrTxNotWritable);
  EXPECT_EQ((*ro)->Commit().message(), kErrTxNotWritable);
  (*ro)->Rollback();
  EXPECT_EQ((*ro)->CreateBucket("x").status().message(), kErrTxClosed);

  auto rw = db_->Begin(true);
  ASSERT_TRUE(rw.ok());
  auto b = (*rw)->CreateBucket("x");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*rw)->Commit().ok());
  // A Bucket outliving its committed transaction refuses writes and returns nullopt from Get
  // rather than stale data.
  EXPECT_EQ((*b)->Put("k", "v").message(), kErrTxClosed);
  EXPECT_EQ((*b)->Get("k"), std::nullopt);
  EXPECT_EQ((*rw)->Commit().message(), kErrTxClosed);

  // After Close, Begin fails with "database not open", and closing a second time still returns OK.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->Begin(false).status().message(), kErrDatabaseNotOpen);
  EXPECT_TRUE(db_->Close().ok());
  // A finished transaction object may outlive its Db.
  db_.reset();
  rw->reset();

  // A read-only Db on the same file refuses write transactions but still sees bucket "x" committed
  // earlier.
  auto readonly = MustOpen(path_, Options{.read_only = true});
  EXPECT_EQ(readonly->Begin(true).status().message(), kErrDatabaseReadOnly);
  EXPECT_TRUE(readonly->View([](Tx& tx) {
                           EXPECT_NE(tx.GetBucket("x"), nullptr);
                           return Status::OK();
                         }).ok());
}

TEST_F(StoreTest, RollbackAndFailedUpdateLeaveNothing) {
  ASSERT_TRUE(PutOne(*db_, "b", "keep", "1").ok());
  // Update hands back fn's own error unchanged and discards both the put and the new bucket "c".
  Status s = db_->Update([](Tx& tx) -> Status {
    RETURN_IF_ERROR(tx.GetBucket("b")->Put("gone", "2"));
    RETURN_IF_ERROR(tx.CreateBucket("c").status());
    return Status::Error("changed my mind");
  });
  EXPECT_EQ(s.message(), "changed my mind");
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    EXPECT_EQ(tx.GetBucket("b")->Get("gone"), std::nullopt);
                    EXPECT_EQ(tx.GetBucket("c"), nullptr);
                    EXPECT_TRUE(tx.GetBucket("b")->Get("keep").has_value());
                    return Status::OK();
                  }).ok());
  // A rolled-back DeleteBucket must not leak its pages into the freelist.
  uint64_t free_before = db_->GetStats().free_pages;
  // A 20000-byte value is larger than one page, so the bucket owns pages that DeleteBucket would
  // have to free.
  ASSERT_TRUE(PutOne(*db_, "big", "k", std::string(20000, 'x')).ok());
  auto tx = db_->Begin(true);
  // The bucket is deleted and then rolled back; the value must still read back in full afterwards.
  ASSERT_TRUE((*tx)->DeleteBucket("big").ok());
  (*tx)->Rollback();
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    EXPECT_EQ(tx.GetBucket("big")->Get("k")->size(), 20000u);
                    return Status::OK();
                  }).ok());
  EXPECT_GE(db_->GetStats().free_pages, free_before);
  // Check would list a page that is both reachable and on the freelist, which is what a leaked
  // delete would leave.
  EXPECT_TRUE(Problems(path_).empty());
}

TEST_F(StoreTest, SequencesPersist) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("s"));
                    EXPECT_EQ(b->Sequence(), 0u);
                    // NextSequence increments first and then returns, so the first call on a new
                    // bucket yields 1.
                    EXPECT_EQ(*b->NextSequence(), 1u);
                    EXPECT_EQ(*b->NextSequence(), 2u);
                    ASSIGN_OR_RETURN(Bucket * n, b->CreateBucket("n"));
                    return n->SetSequence(41);
                  }).ok());
  // A sequence change alone (no key touched) is written too.
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.GetBucket("s")->GetBucket("n")->NextSequence().status(); }).ok());
  // Closing and reopening makes the checks below read the sequences from the file rather than from
  // memory.
  ASSERT_TRUE(db_->Close().ok());
  db_ = MustOpen(path_);
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    EXPECT_EQ(tx.GetBucket("s")->Sequence(), 2u);
                    EXPECT_EQ(tx.GetBucket("s")->GetBucket("n")->Sequence(), 42u);
                    return Status::OK();
                  }).ok());
}

TEST_F(StoreTest, CursorWalksAndDeletesAcrossPages) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("c"));
                    // Six-digit zero-padded keys make byte order equal numeric order. 3000 entries
                    // with 40-byte values span many leaves and branch levels.
                    for (int i = 0; i < 3000; i++) {
                      char key[16];
                      snprintf(key, sizeof key, "%06d", i);
                      RETURN_IF_ERROR(b->Put(key, std::string(40, 'v')));
                    }
                    return Status::OK();
                  }).ok());
  // Delete every odd key through a cursor, in one transaction.
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    Cursor* c = tx.GetBucket("c")->NewCursor();
                    int i = 0;
                    // Because Next after Delete returns the item after the deleted one, every key
                    // is visited exactly once and `i` stays equal to the key.
                    for (auto item = c->First(); item; i++) {
                      EXPECT_EQ(std::stoi(std::string(item->key)), i);
                      if (i % 2 == 1) {
                        RETURN_IF_ERROR(c->Delete());
                      }
                      item = c->Next();
                    }
                    EXPECT_EQ(i, 3000);
                    return Status::OK();
                  }).ok());
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    Cursor* c = tx.GetBucket("c")->NewCursor();
                    int n = 0, want = 2998;
                    // Only even keys remain: walking back from 2998 in steps of 2 yields 1500
                    // items.
                    for (auto item = c->Last(); item; item = c->Prev(), want -= 2, n++) {
                      EXPECT_EQ(std::stoi(std::string(item->key)), want);
                    }
                    EXPECT_EQ(n, 1500);
                    // Seek between keys, past the end, before the start.
                    EXPECT_EQ(c->Seek("000001")->key, "000002");
                    EXPECT_EQ(c->Seek("001")->key, "001000");
                    EXPECT_FALSE(c->Seek("1").has_value());
                    EXPECT_FALSE(c->Seek("999999").has_value());
                    // After a Seek past the end, Prev returns the last item.
                    EXPECT_EQ(c->Prev()->key, "002998");
                    EXPECT_EQ(c->Seek("")->key, "000000");
                    // Stepping back past the first item yields nullopt, and a following Next
                    // starts again from the first item.
                    EXPECT_FALSE(c->Prev().has_value());
                    EXPECT_EQ(c->Next()->key, "000000");
                    return Status::OK();
                  }).ok());
  EXPECT_TRUE(Problems(path_).empty());
  // Emptying the bucket merges everything back into one leaf.
  ASSERT_TRUE(db_->Update([](Tx& tx) {
                    Cursor* c = tx.GetBucket("c")->NewCursor();
                    // Relies on Next after Delete again, this time to empty the bucket completely.
                    for (auto item = c->First(); item; item = c->Next()) {
                      Status s = c->Delete();
                      if (!s.ok()) return s;
                    }
                    return Status::OK();
                  }).ok());
  EXPECT_TRUE(Problems(path_).empty());
  auto stats = GetFileStats(path_);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->leaf_pages, 1u);  // the root's leaf; "c" is inline again
  EXPECT_EQ(stats->branch_pages, 0u);
  ASSERT_EQ(stats->buckets.size(), 1u);
  EXPECT_TRUE(stats->buckets[0].is_inline);
}

TEST_F(StoreTest, KeysAppendedInOrderFillWholePages) {
  constexpr int kCommits = 20, kPerCommit = 500;
  constexpr size_t kValue = 100;
  std::map<std::string, std::string> want;
  // Keys are eight digits; the optional "m" suffix puts key(i,"m") just after key(i) and before
  // key(i+1), in the middle of a full page.
  auto key = [](int i, const char* suffix = "") {
    char buf[32];
    snprintf(buf, sizeof buf, "%08d%s", i, suffix);
    return std::string(buf);
  };
  // Each commit appends 500 keys larger than all earlier ones, so every new key lands at the right
  // edge of the tree.
  for (int t = 0; t < kCommits; t++) {
    ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
                      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("seq"));
                      for (int i = t * kPerCommit; i < (t + 1) * kPerCommit; i++) {
                        std::string v(kValue, static_cast<char>('a' + i % 26));
                        RETURN_IF_ERROR(b->Put(key(i), v));
                        want[key(i)] = v;
                      }
                      return Status::OK();
                    }).ok());
  }
  auto stats = GetFileStats(path_);
  ASSERT_TRUE(stats.ok());
  // Pages split in halves would need about twice the minimum.
  uint64_t per_page = (stats->page_size - kPageHeaderSize) / (kElementSize + 8 + kValue);
  uint64_t minimum = (want.size() + per_page - 1) / per_page;
  // Allows 10% above the minimum; in the 4096-byte example that is 313 + 31 = 344 leaves.
  EXPECT_LE(stats->leaf_pages, minimum + minimum / 10);

  // Full pages still take keys in their middle, longer values and deletes.
  std::mt19937 rng(7);
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
                    Bucket* b = tx.GetBucket("seq");
                    for (int n = 0; n < 3000; n++) {
                      int i = static_cast<int>(rng() % (kCommits * kPerCommit));
                      if (n % 3 == 0) {
                        RETURN_IF_ERROR(b->Delete(key(i)));
                        want.erase(key(i));
                      } else {
                        std::string k = n % 3 == 1 ? key(i, "m") : key(i);
                        std::string v(kValue + n % 300, 'z');
                        RETURN_IF_ERROR(b->Put(k, v));
                        want[k] = v;
                      }
                    }
                    return Status::OK();
                  }).ok());
  EXPECT_TRUE(Problems(path_).empty());
  // std::map orders std::string keys by unsigned bytes, the same order the cursor walks, so the
  // two sequences must match one for one.
  ASSERT_TRUE(db_->View([&](Tx& tx) {
                    Cursor* c = tx.GetBucket("seq")->NewCursor();
                    auto it = want.begin();
                    for (auto item = c->First(); item; item = c->Next(), ++it) {
                      EXPECT_NE(it, want.end());
                      if (it == want.end()) break;
                      EXPECT_EQ(item->key, it->first);
                      EXPECT_EQ(item->value, it->second);
                    }
                    EXPECT_EQ(it, want.end());
                    return Status::OK();
                  }).ok());
}

TEST_F(StoreTest, GetManyAgreesWithGet) {
  auto key = [](int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%06d", i);
    return std::string(buf);
  };
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
                    // Several levels of pages, a nested bucket among the keys,
                    // and a bucket small enough to be inline.
                    ASSIGN_OR_RETURN(Bucket * big, tx.CreateBucket("big"));
                    // Only even keys are stored, with values from 0 to 699 bytes, so odd probes
                    // fall between stored keys.
                    for (int i = 0; i < 3000; i += 2) {
                      RETURN_IF_ERROR(big->Put(key(i), std::string(i % 700, 'v')));
                    }
                    // key(1001) is odd, so the nested bucket sits between "001000" and "001002"
                    // among the plain values.
                    RETURN_IF_ERROR(big->CreateBucket(key(1001)).status());
                    ASSIGN_OR_RETURN(Bucket * small, tx.CreateBucket("small"));
                    for (int i = 0; i < 5; i++) RETURN_IF_ERROR(small->Put(key(i), "s"));
                    return Status::OK();
                  }).ok());
  // Present, absent (before, between, after the keys), the nested bucket,
  // repeats, the empty key; more than one group of the batch.
  std::vector<std::string> probes = {"", key(1001), key(0), key(2998), key(3001), "zzz"};
  std::mt19937 rng(3);
  // 6 fixed probes + 70 random + 1 repeat = 77 keys.
  for (int i = 0; i < 70; i++) probes.push_back(key(static_cast<int>(rng() % 3100)));
  probes.push_back(probes[7]);
  std::vector<std::string_view> keys(probes.begin(), probes.end());

  // Each GetMany answer must equal a single Get, both in "big" (many pages) and in the inline
  // bucket "small".
  auto expect_same = [&](Tx& tx, const char* when) {
    for (const char* name : {"big", "small"}) {
      Bucket* b = tx.GetBucket(name);
      ASSERT_NE(b, nullptr);
      std::vector<std::optional<std::string_view>> got(keys.size());
      b->GetMany(keys.data(), keys.size(), got.data());
      for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(got[i], b->Get(keys[i])) << when << " " << name << " " << keys[i];
      }
    }
  };
  ASSERT_TRUE(db_->View([&](Tx& tx) {
                    expect_same(tx, "read");
                    return Status::OK();
                  }).ok());
  // Within a write transaction, GetMany must also see uncommitted puts and deletes.
  auto rw = db_->Begin(true);
  ASSERT_TRUE(rw.ok());
  expect_same(**rw, "write, unchanged");
  Bucket* big = (*rw)->GetBucket("big");
  ASSERT_TRUE(big->Put(key(3), "new").ok());
  ASSERT_TRUE(big->Delete(key(0)).ok());
  expect_same(**rw, "write, changed");
  const std::string three = key(3), zero = key(0);
  std::string_view changed[] = {three, zero};
  std::optional<std::string_view> got[2];
  big->GetMany(changed, 2, got);
  EXPECT_EQ(got[0], "new");
  EXPECT_EQ(got[1], std::nullopt);
  (*rw)->Rollback();
  // A finished transaction finds nothing.
  big->GetMany(keys.data(), 1, got);
  EXPECT_EQ(got[0], std::nullopt);
}

TEST_F(StoreTest, DeleteBucketFreesNestedPages) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("outer"));
                    ASSIGN_OR_RETURN(Bucket * n, b->CreateBucket("inner"));
                    // 500 entries of 100 bytes in "inner" plus a 9000-byte value in "outer" take
                    // several pages, all of which DeleteBucket must free.
                    for (int i = 0; i < 500; i++) {
                      RETURN_IF_ERROR(n->Put("k" + std::to_string(i), std::string(100, 'x')));
                    }
                    return b->Put("v", std::string(9000, 'y'));
                  }).ok());
  // This is the high-water mark before the delete, for comparison after refilling.
  uint64_t high = db_->GetStats().high_water;
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.DeleteBucket("outer"); }).ok());
  EXPECT_TRUE(Problems(path_).empty());
  // All those pages are free now: refilling does not grow the file.
  ASSERT_TRUE(db_->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("again"));
                    for (int i = 0; i < 300; i++) {
                      RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(100, 'x')));
                    }
                    return Status::OK();
                  }).ok());
  EXPECT_LE(db_->GetStats().high_water, high);
  EXPECT_TRUE(Problems(path_).empty());
}

TEST_F(StoreTest, CopyFileIsAConsistentDatabase) {
  ASSERT_TRUE(PutOne(*db_, "b", "k", std::string(10000, 'z')).ok());
  // The read transaction's snapshot is taken before "later" is written, and CopyFile copies that
  // snapshot.
  auto tx = db_->Begin(false);
  ASSERT_TRUE(tx.ok());
  // Writes after the copy's snapshot do not reach the copy.
  ASSERT_TRUE(PutOne(*db_, "b", "later", "x").ok());
  std::string copy = dir_.File("copy.db");
  ASSERT_TRUE((*tx)->CopyFile(copy, 0600).ok());
  (*tx)->Rollback();
  // The copy must pass Check and open as an ordinary database.
  EXPECT_TRUE(Problems(copy).empty());
  auto c = MustOpen(copy);
  ASSERT_TRUE(c->View([](Tx& tx) {
                   EXPECT_EQ(tx.GetBucket("b")->Get("k")->size(), 10000u);
                   EXPECT_FALSE(tx.GetBucket("b")->Get("later").has_value());
                   return Status::OK();
                 }).ok());
}

TEST_F(StoreTest, ReopenKeepsDataAndFileModeIsPrivate) {
  ASSERT_TRUE(PutOne(*db_, "b", "k", "v").ok());
  ASSERT_TRUE(db_->Close().ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The permission bits come from the default Options::file_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  db_ = MustOpen(path_);
  ASSERT_TRUE(db_->View([](Tx& tx) {
                    EXPECT_EQ(tx.GetBucket("b")->Get("k"), std::optional<std::string_view>("v"));
                    return Status::OK();
                  }).ok());
}

// ---- corrupt and foreign files ----

TEST(CorruptFileTest, OpenErrors) {
  TempDir dir;
  std::string good_path = dir.File("good.db");
  {
    // Two commits leave both metas valid: txid 2 on page 0 holds only "k", and txid 3 on page 1
    // holds "k" and "k2". Falling back to either state therefore still finds "k".
    auto db = MustOpen(good_path);
    ASSERT_TRUE(PutOne(*db, "b", "k", "v").ok());
    ASSERT_TRUE(PutOne(*db, "b", "k2", "v2").ok());
  }
  const std::string good = ReadFile(good_path);
  std::mt19937 rng(5);
  // Four pages of pseudo-random bytes.
  std::string random(16384, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  // Flips bits of one byte of the encoded meta on page `page`. The case names tie offset 0 to the
  // magic and offset 20 to a byte covered by the checksum.
  auto damage_meta = [&](int page, size_t offset) {
    std::string f = good;
    f[page * 4096 + kPageHeaderSize + offset] ^= 0x5a;
    return f;
  };
  // Five pages cut from a file whose newest meta names more pages than that.
  auto truncated = good.substr(0, 5 * 4096);

  struct Case {
    const char* name;
    std::string content;
    std::string_view want;  // "" = opens
  };
  const Case cases[] = {
      {"empty-ish", std::string(100, '\0'), kErrFileSizeTooSmall},
      {"one page", good.substr(0, 4096), kErrFileSizeTooSmall},
      {"random bytes", random, kErrInvalid},
      {"bad magic on both", [&] {
         std::string f = damage_meta(0, 0);
         f[4096 + kPageHeaderSize] ^= 1;
         return f;
       }(), kErrInvalid},
      {"version on page 0, checksum on page 1", [&] {
         std::string f = good;
         Store32(f.data() + kPageHeaderSize + 4, 3);
         f[4096 + kPageHeaderSize + 20] ^= 1;
         return f;
       }(), kErrVersionMismatch},
      {"checksum on both", [&] {
         std::string f = damage_meta(0, 20);
         f[4096 + kPageHeaderSize + 20] ^= 1;
         return f;
       }(), kErrChecksum},
      {"checksum on page 0 only", damage_meta(0, 20), ""},
      {"checksum on page 1 only", damage_meta(1, 20), ""},
  };
  for (const Case& c : cases) {
    // The same path is reused for every case and unlinked after each one.
    std::string path = dir.File("case.db");
    WriteFile(path, c.content);
    auto db = Db::Open(path);
    if (c.want.empty()) {
      ASSERT_TRUE(db.ok()) << c.name << ": " << db.status().message();
      // Falls back to the other meta: an older but complete state.
      EXPECT_TRUE((*db)->View([](Tx& tx) {
                         EXPECT_TRUE(tx.GetBucket("b")->Get("k").has_value());
                         return Status::OK();
                       }).ok());
    } else {
      EXPECT_EQ(db.status().message(), c.want) << c.name;
    }
    ::unlink(path.c_str());
  }
  // A truncated file: the newest meta names pages the file lacks.
  std::string path = dir.File("trunc.db");
  // Open must fail, while Check still returns OK and lists at least one problem.
  WriteFile(path, truncated);
  auto db = Db::Open(path);
  EXPECT_FALSE(db.ok());
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(path, &problems).ok());
  EXPECT_FALSE(problems.empty());
}

TEST(CorruptFileTest, MetaWithZeroChecksumIsAccepted) {
  TempDir dir;
  std::string path = dir.File("zero.db");
  { MustOpen(path); }
  std::string f = ReadFile(path);
  // The test's name says the 64-bit field at meta offset 56 is the checksum; zeroing it on both
  // pages must still let the file open.
  Store64(f.data() + kPageHeaderSize + 56, 0);
  Store64(f.data() + 4096 + kPageHeaderSize + 56, 0);
  WriteFile(path, f);
  EXPECT_TRUE(Db::Open(path).ok());
}

// Builds a file with a deep tree, then damages single pages in many ways:
// reading must never crash, and Check must name a problem.
TEST(CorruptFileTest, DamagedPagesAreReportedNotFatal) {
  TempDir dir;
  std::string path = dir.File("deep.db");
  {
    auto db = MustOpen(path);
    // 2000 keys give the bucket a tree several levels deep, and the 6000-byte value in "n" needs a
    // multi-page page.
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                    ASSIGN_OR_RETURN(Bucket * n, b->CreateBucket("n"));
                    RETURN_IF_ERROR(n->Put("x", std::string(6000, 'o')));
                    for (int i = 0; i < 2000; i++) {
                      RETURN_IF_ERROR(b->Put("key" + std::to_string(i), std::string(30, 'v')));
                    }
                    return Status::OK();
                  }).ok());
  }
  const std::string good = ReadFile(path);
  ASSERT_TRUE(Problems(path).empty());
  // There was exactly one commit, so page 0 holds the current meta.
  Meta m = MetaAt(good, 0);
  std::mt19937 rng(11);
  struct Damage {
    const char* name;
    size_t offset;  // within the page
    int width;
    uint64_t value;
  };
  // Each entry writes one value of `width` bytes at `offset` within a page, aimed at the header
  // field or first element its name gives.
  const Damage damages[] = {
      {"page id", 0, 8, 12345},
      {"flags", 8, 2, 0x20},
      {"count", 10, 2, 0xFFFF},
      {"overflow", 12, 4, 0x7FFFFFFF},
      {"first pos", 16, 4, 0xFFFFFF},
      {"first ksize", 20, 4, 0xFFFFFF},
      {"first vsize or child", 24, 8, 0xFFFFFFFFFFull},
      {"child past high-water", 24, 8, 1000000},
  };
  int reported = 0, cases = 0;
  // Every page from 2 up to the high-water mark gets every damage, each in a fresh copy of the
  // good file.
  for (uint64_t pg = 2; pg < m.pgid; pg++) {
    for (const Damage& d : damages) {
      std::string f = good;
      char* p = f.data() + pg * 4096 + d.offset;
      if (d.width == 2) Store16(p, static_cast<uint16_t>(d.value));
      if (d.width == 4) Store32(p, static_cast<uint32_t>(d.value));
      if (d.width == 8) Store64(p, d.value);
      // A damage that writes the value already present changes nothing and is not counted.
      if (f == good) continue;
      WriteFile(path, f);
      cases++;
      std::vector<std::string> problems;
      // Check must never fail outright; only its list of problems reflects the damage.
      ASSERT_TRUE(Check(path, &problems).ok());
      if (!problems.empty()) reported++;
      // A file that Open refuses counts only for Check.
      auto db = Db::Open(path, Options{.read_only = true});
      if (!db.ok()) continue;
      // Walks every top-level bucket forward and backward, reads the nested "x" and one random
      // key, and ignores every result: the only requirement is not crashing.
      ASSERT_TRUE((*db)->View([&](Tx& tx) {
                         Cursor* top = tx.NewCursor();
                         for (auto item = top->First(); item; item = top->Next()) {
                           Bucket* b = tx.GetBucket(item->key);
                           if (b == nullptr) continue;
                           Cursor* c = b->NewCursor();
                           for (auto i = c->First(); i; i = c->Next()) {
                             if (i->is_bucket && b->GetBucket(i->key)) b->GetBucket(i->key)->Get("x");
                           }
                           for (auto i = c->Last(); i; i = c->Prev()) {
                           }
                           b->Get("key" + std::to_string(rng() % 2000));
                         }
                         return Status::OK();
                       }).ok());
    }
  }
  // Changes to unused bytes of a page may go unnoticed; the rest may not.
  EXPECT_GT(reported, cases * 3 / 4) << reported << " of " << cases;
}

TEST(CorruptFileTest, CheckReportsStructuralFaults) {
  TempDir dir;
  std::string path = dir.File("s.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
                    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                    // Every key is seven bytes long ("key1000" to "key1399"), which lets the
                    // key-order edit below find a leaf by key length.
                    for (int i = 0; i < 400; i++) {
                      RETURN_IF_ERROR(b->Put("key" + std::to_string(1000 + i), std::string(30, 'v')));
                    }
                    return Status::OK();
                  }).ok());
  }
  const std::string good = ReadFile(path);
  Meta m = MetaAt(good, 0);
  // Applies one edit to a fresh copy of the good file and returns Check's first problem, or ""
  // when there is none.
  auto with = [&](const std::function<void(std::string&)>& edit) {
    std::string f = good;
    edit(f);
    WriteFile(path, f);
    auto problems = Problems(path);
    return problems.empty() ? std::string() : problems.front();
  };
  // The freelist lists a page that is in use.
  EXPECT_NE(with([&](std::string& f) {
              // Rewrites the freelist as a count of 1 whose single id, right after the header, is
              // the root page, making the root both reachable and free.
              char* fl = f.data() + m.freelist * 4096;
              Store16(fl + 10, 1);
              Store64(fl + 16, m.root);
            }),
            "");
  // A page that is neither reachable nor free: raise the high-water mark.
  EXPECT_NE(with([&](std::string& f) {
              // Raising pgid by one and growing the file by a page leaves a page that is neither
              // reachable nor free. The meta is written to page 0, the current one.
              Meta n = m;
              n.pgid = m.pgid + 1;
              f.resize((m.pgid + 1) * 4096);
              WriteMetaPage(n, 0, f.data());
            }),
            "");
  // Keys out of order: swap two key bytes in a leaf.
  EXPECT_NE(with([&](std::string& f) {
              for (uint64_t pg = 2; pg < m.pgid; pg++) {
                PageView p = PageView::Make(f.data() + pg * 4096, 4096);
                // The first leaf with more than two seven-byte keys has its first key's fourth
                // byte set to '9'. For example, "key1000" becomes "key9000", which sorts after its
                // neighbour "key1001".
                if (p.valid() && p.IsLeaf() && p.count > 2 && p.Key(0).size() == 7) {
                  char* k = const_cast<char*>(p.Key(0).data());
                  k[3] = '9';
                  return;
                }
              }
            }),
            "");
}

// A file written by another implementation of the format.
TEST(ForeignFileTest, MixedFixtureReadsAsDumped) {
  TempDir dir;
  std::string path = dir.File("mixed.db");
  WriteFile(path, ReadFile(std::string(TARNWICK_SHARED_DIR) + "/fixtures/store/mixed.db"));
  EXPECT_TRUE(Problems(path).empty());

  // The dump: "B <hex name> <sequence>" then "K <hex key> <hex value>" lines.
  auto unhex = [](const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  std::map<std::string, std::pair<uint64_t, std::map<std::string, std::string>>> want;
  std::ifstream dump(std::string(TARNWICK_SHARED_DIR) + "/fixtures/store/mixed.dump");
  std::string line, kind, a, b;
  std::string current;
  // A "B" line starts a bucket with its sequence; every other line adds a key and value to the
  // most recent bucket. `b` is cleared so that a missing third field reads as empty.
  while (std::getline(dump, line)) {
    std::istringstream in(line);
    in >> kind >> a;
    b.clear();
    in >> b;
    if (kind == "B") {
      current = unhex(a);
      want[current].first = std::stoull(b);
    } else {
      want[current].second[unhex(a)] = unhex(b);
    }
  }
  // The dump describes 10 top-level buckets.
  ASSERT_EQ(want.size(), 10u);

  // The top-level names must come out in the map's order. For each bucket the sequence must match,
  // every key and value must match going forward, and a backward walk must count the same number
  // of items.
  auto check_content = [&](Db& db) {
    ASSERT_TRUE(db.View([&](Tx& tx) {
                    Cursor* top = tx.NewCursor();
                    auto w = want.begin();
                    for (auto item = top->First(); item; item = top->Next(), ++w) {
                      EXPECT_NE(w, want.end());
                      if (w == want.end()) break;
                      EXPECT_EQ(item->key, w->first);
                      Bucket* bk = tx.GetBucket(item->key);
                      EXPECT_EQ(bk->Sequence(), w->second.first);
                      Cursor* c = bk->NewCursor();
                      auto kv = w->second.second.begin();
                      for (auto i = c->First(); i; i = c->Next(), ++kv) {
                        EXPECT_NE(kv, w->second.second.end());
                        if (kv == w->second.second.end()) break;
                        EXPECT_EQ(i->key, kv->first);
                        EXPECT_EQ(i->value, kv->second);
                      }
                      EXPECT_EQ(kv, w->second.second.end());
                      size_t back = 0;
                      for (auto i = c->Last(); i; i = c->Prev()) back++;
                      EXPECT_EQ(back, w->second.second.size());
                    }
                    EXPECT_EQ(w, want.end());
                    return Status::OK();
                  }).ok());
  };
  {
    // Opens read-only first to check the file as shipped, then opens it writable below.
    auto db = MustOpen(path, Options{.read_only = true});
    check_content(*db);
  }
  // Writing into it keeps it sound and readable.
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
                  // The expected map is updated along with the file, so the same check_content
                  // applies after the write.
                  auto& first = *want.begin();
                  Bucket* bk = tx.GetBucket(first.first);
                  RETURN_IF_ERROR(bk->Put("new key", "new value"));
                  first.second.second["new key"] = "new value";
                  return Status::OK();
                }).ok());
  check_content(*db);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(Problems(path).empty());
}

TEST(ForeignFileTest, EmptyFixtureOpens) {
  TempDir dir;
  std::string path = dir.File("empty.db");
  // The shipped empty file, byte-identical to a newly created one, must open and hold no top-level
  // buckets.
  WriteFile(path, ReadFile(std::string(TARNWICK_SHARED_DIR) + "/fixtures/store/empty.db"));
  auto db = MustOpen(path);
  ASSERT_TRUE(db->View([](Tx& tx) {
                  EXPECT_FALSE(tx.NewCursor()->First().has_value());
                  return Status::OK();
                }).ok());
  EXPECT_TRUE(Problems(path).empty());
}

// ---- the file lock ----

TEST(LockTest, SecondProcessTimesOut) {
  TempDir dir;
  std::string path = dir.File("lock.db");
  // One pipe lets the child report whether its Open succeeded; the other holds the child, and its
  // lock, until the parent lets it go.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child takes the lock by opening and blocks on the pipe. It leaves with _exit, so no atexit
  // handlers or test framework code run in the forked process.
  if (pid == 0) {
    auto db = Db::Open(path);
    char c = db.ok() ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold the lock until told
    _exit(0);
  }
  char c = 0;
  // Waiting for the child's report guarantees that the lock is already held before the parent
  // tries to open.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  // With a 300 ms timeout, Open must both fail with "timeout" and have waited at least that long.
  auto db = Db::Open(path, Options{.lock_timeout = std::chrono::milliseconds(300)});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(db.status().message(), kErrTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // A shared (read-only) lock is refused as well while a writer holds it.
  EXPECT_EQ(Db::Open(path, Options{.lock_timeout = std::chrono::milliseconds(100), .read_only = true})
                .status()
                .message(),
            kErrTimeout);
  (void)!::write(to_child[1], "x", 1);
  // After the parent writes to the pipe, waitpid waits for the child to exit, and with it goes the
  // lock it held.
  int status;
  ::waitpid(pid, &status, 0);
  // Once the holder is gone the lock is free.
  EXPECT_TRUE(Db::Open(path).ok());
}

}  // namespace
}  // namespace tarnwick::store
