/*
 * Exercises the tarndb store and its helpers: the byte-encoding helpers, Reply accessors, layout
 * name builders, then a real DB for hashes, sorted sets, sequences, scans and commits. Each
 * TarndbTest case opens a fresh database file in its own TempDir in SetUp and closes it in
 * TearDown. Reopen closes and reopens the same file, so values read after it must have been
 * persisted. Replies are checked by State ("ok", "error", "bucket_not_found", "key_not_found") and
 * by their Data, a flat list of key, value, key, value elements.
 */
#include "tarndb/tarndb.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarndb/layout.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::tarndb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The keys (even elements) of a reply's pairs.
std::vector<std::string> Keys(const Reply& r) {
  std::vector<std::string> out;
  // KvEach calls the lambda once per full pair, so a trailing unpaired element is never collected.
  r.KvEach([&](const BS& k, const BS&) { out.push_back(k.String()); });
  return out;
}

using tarnwick::testing::TempDir;

// db_ is only reset by a test that closes it itself, so TearDown's null check keeps a handle from
// being closed twice.
class TarndbTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }
  // The old handle must be closed first: a second Open on a locked path fails with "timeout" (see
  // SecondOpenTimesOutOnTheLock). An ASSERT failing here only returns from Reopen, not from the
  // calling test.
  void Reopen() {
    if (db_) {
      ASSERT_TRUE(db_->Close().ok());
    }
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
  }
  // The transaction id from Stats, used to count how many writes actually committed.
  uint64_t Txid() { return db_->Stats().txid; }

  TempDir dir_;
  // Safe to build from dir_ because dir_ is declared, and so constructed, before path_.
  std::string path_ = dir_.File("forum.db");
  // Declared last, so it is destroyed before path_ and dir_.
  std::unique_ptr<DB> db_;
};

// ---- Helpers ---------------------------------------------------------------

TEST(HelpersTest, DS2b) {
  // DS2b turns a plain decimal string into 8 big-endian bytes, or "" on anything else. "12" ends
  // in byte 0x0c, and leading zeros are accepted ("007"). "18446744073709551616" is 2^64, one past
  // the largest uint64, so it gives "". Signs, spaces, dots and the empty string also give "".
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"12", std::string("\0\0\0\0\0\0\0\x0c", 8)},
      {"0", std::string(8, '\0')},
      {"007", std::string("\0\0\0\0\0\0\0\x07", 8)},
      {"18446744073709551615", std::string(8, '\xff')},
      {"18446744073709551616", ""},
      {"99999999999999999999", ""},
      {"", ""},
      {"-1", ""},
      {"+1", ""},
      {"x", ""},
      {" 1", ""},
      {"1 ", ""},
      {"1.5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DS2b(c.in), c.want) << "input '" << c.in << "'";
}

TEST(HelpersTest, IntegerBytes) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708},
                     std::numeric_limits<uint64_t>::max()}) {
    // I2b always yields exactly 8 bytes, and B2i and B2ds read them back as a number and as its
    // decimal text.
    std::string b = I2b(v);
    ASSERT_EQ(b.size(), 8u);
    EXPECT_EQ(B2i(b), v);
    EXPECT_EQ(B2ds(b), std::to_string(v));
  }
  // Big-endian: the most significant byte comes first.
  EXPECT_EQ(I2b(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08");
  // Only the first 8 bytes count; fewer than 8 read as 0.
  EXPECT_EQ(B2i(I2b(5) + "tail"), 5u);
  // Two bytes are too few for a number, so B2i reads 0 rather than a partial value.
  EXPECT_EQ(B2i("\x01\x02"), 0u);
  EXPECT_EQ(B2ds("\x01"), "0");
  // Byte order is numeric order.
  EXPECT_LT(I2b(255), I2b(256));
  // Empty parts add nothing, and an embedded NUL is kept because the view carries an explicit
  // length.
  EXPECT_EQ(Bconcat({"ab", "", std::string_view("\0c", 2)}), std::string("ab\0c", 4));
}

TEST(ReplyTest, Accessors) {
  // A default Reply has State "error" and no Data, so every accessor falls back to an empty or
  // zero value.
  Reply empty;
  EXPECT_EQ(empty.State, "error");
  EXPECT_FALSE(empty.OK());
  EXPECT_EQ(empty.Bytes(), "");
  EXPECT_EQ(empty.Uint64(), 0u);
  EXPECT_TRUE(empty.List().empty());
  EXPECT_FALSE(empty.JSON().ok());

  Reply r;
  r.State = "ok";
  // Seven elements: three full pairs plus a trailing "odd". KvLen, List and KvEach count only the
  // three pairs.
  r.Data = {BS(std::string("k1")), BS(I2b(7)), BS(std::string("k2")), BS(std::string("short")),
            BS(std::string("k1")), BS(std::string("later")), BS(std::string("odd"))};
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.String(), "k1");
  // Uint64 reads the first element, and "k1" has fewer than 8 bytes, so it gives 0.
  EXPECT_EQ(r.Uint64(), 0u);  // "k1" is shorter than 8 bytes
  EXPECT_EQ(r.KvLen(), 3u);
  std::vector<Entry> list = r.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Key.String(), "k1");
  EXPECT_EQ(list[0].Value.Uint64(), 7u);
  EXPECT_EQ(list[0].Value.Int(), 7);
  // "short" is 5 bytes, so Uint reads 0.
  EXPECT_EQ(list[1].Value.Uint(), 0u);
  // Dict keeps one entry per key, and the later value for k1 ("later") replaces the first.
  auto dict = r.Dict();
  EXPECT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict["k1"], "later");
  size_t calls = 0;
  EXPECT_EQ(r.KvEach([&](const BS&, const BS&) { ++calls; }), 3u);
  EXPECT_EQ(calls, 3u);

  Reply neg;
  // Casting -3 to uint64 stores its two's-complement bytes (ff..fd), which Int64 and Int read back
  // as -3.
  neg.Data = {BS(I2b(static_cast<uint64_t>(-3)))};
  EXPECT_EQ(neg.Int64(), -3);
  EXPECT_EQ(neg.Int(), -3);
}

struct Rec {
  uint64_t id = 0;
  std::string name;
};
// nlohmann's from_json hook for Rec, found through Rec's namespace. Missing fields fall back to 0
// and "".
void from_json(const nlohmann::json& j, Rec& r) {
  r.id = j.value("id", uint64_t{0});
  r.name = j.value("name", std::string());
}

TEST(ReplyTest, Json) {
  Reply r;
  r.Data = {BS(std::string(R"({"id":3,"name":"a\u003cb","extra":1})"))};
  Rec rec;
  ASSERT_TRUE(r.JSON(&rec).ok());
  EXPECT_EQ(rec.id, 3u);
  EXPECT_EQ(rec.name, "a<b");
  auto j = r.JSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["id"], 3);

  Reply bad;
  bad.Data = {BS(std::string("{not json"))};
  EXPECT_FALSE(bad.JSON(&rec).ok());
  // A single BS parses its own bytes as JSON, apart from Reply.
  EXPECT_FALSE(bad.Data[0].JSON().ok());
  Reply none;
  // With no Data there is nothing to parse, so JSON reports an error instead of filling rec.
  EXPECT_FALSE(none.JSON(&rec).ok());
}

TEST(LayoutTest, PerObjectNames) {
  EXPECT_EQ(layout::CategoryArticleTimeline(12), "category_article_timeline:12");
  EXPECT_EQ(layout::UserArticleReply(1), "user_article_reply:1");
  EXPECT_EQ(layout::UserFlag(99), "user_flag:99");
  // A negative id is printed with its sign, so UserFlag takes a signed argument.
  EXPECT_EQ(layout::UserFlag(-1), "user_flag:-1");
  EXPECT_EQ(layout::UserArticleTimeline(18446744073709551615u),
            "user_article_timeline:18446744073709551615");
  EXPECT_EQ(layout::ArticleComment(7), "article_comment:7");
  EXPECT_EQ(layout::Tag("go"), "tag:go");
  EXPECT_EQ(layout::OldData("user"), "old_data:user");
  // Token member names put the token first, then a fixed marker, then the id.
  EXPECT_EQ(layout::ArticleDetailTokenMember("tok", "abc"), "tok:click:abc");
  EXPECT_EQ(layout::UserLoginTokenMember("tok"), "tok:loginerr");
}

// ---- Opening -----------------------------------------------------------------

TEST_F(TarndbTest, NewFileHasMode0600AndSurvivesReopen) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(db_->Hset("h", "k", "v").ok());
  ASSERT_TRUE(db_->Zset("z", "m", 9).ok());
  // The hash and sorted-set values must come back from the file itself after reopening.
  Reopen();
  EXPECT_EQ(db_->Hget("h", "k").String(), "v");
  EXPECT_EQ(db_->Zget("z", "m").Uint64(), 9u);
}

TEST_F(TarndbTest, SecondOpenTimesOutOnTheLock) {
  auto start = std::chrono::steady_clock::now();
  // The fixture still holds the file open, so this second Open waits on the lock and must fail.
  auto second = DB::Open(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "timeout");
  // The wait lasts at least 900 ms before "timeout", rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(TarndbTest, ClosedDbReportsErrors) {
  ASSERT_TRUE(db_->Hset("h", "k", "v").ok());
  ASSERT_TRUE(db_->Close().ok());
  Reply r = db_->Hget("h", "k");
  EXPECT_FALSE(r.OK());
  // After Close, a read fails with some other error instead of pretending the key is missing.
  EXPECT_NE(r.State, "key_not_found");
  EXPECT_FALSE(db_->Hset("h", "k", "v").ok());
  // On a closed DB, Hsequence reports 0 rather than failing.
  EXPECT_EQ(db_->Hsequence("h"), 0u);
  // A second Close still succeeds.
  EXPECT_TRUE(db_->Close().ok());
  // Cleared so that TearDown does not close a third time.
  db_.reset();
}

TEST_F(TarndbTest, CopyToMakesAPrivateConsistentCopy) {
  ASSERT_TRUE(db_->Hmset("h", {"a", "1", "b", "2"}).ok());
  ASSERT_TRUE(db_->HsetSequence("h", 41).ok());
  std::string copy = dir_.File("backup.db");
  // The copy is made while this handle stays open. Its own path means its own lock, so it can be
  // opened below.
  ASSERT_TRUE(db_->CopyTo(copy).ok());
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto other = DB::Open(copy);
  ASSERT_TRUE(other.ok()) << other.status().message();
  EXPECT_THAT(Keys((*other)->Hscan("h", "", 0)), ElementsAre("a", "b"));
  // The copy carries the hash's sequence as well as its keys.
  EXPECT_EQ((*other)->Hsequence("h"), 41u);
  EXPECT_TRUE((*other)->Close().ok());
}

// ---- Hashes --------------------------------------------------------------------

TEST_F(TarndbTest, HgetStates) {
  // Before any write the hash does not exist ("bucket_not_found"). Once it exists, an absent key
  // is "key_not_found".
  EXPECT_EQ(db_->Hget("h", "k").State, "bucket_not_found");
  ASSERT_TRUE(db_->Hset("h", "k", "v1").ok());
  ASSERT_TRUE(db_->Hset("h", "k", "v2").ok());
  Reply r = db_->Hget("h", "k");
  EXPECT_TRUE(r.OK());
  // The second Hset replaced "v1", so the key holds a single value.
  EXPECT_THAT(r.Data, ElementsAre(BS(std::string("v2"))));
  EXPECT_EQ(db_->Hget("h", "other").State, "key_not_found");
  // An empty value is a value.
  ASSERT_TRUE(db_->Hset("h", "empty", "").ok());
  r = db_->Hget("h", "empty");
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.Bytes(), "");
  // Binary names, keys and values keep every byte.
  std::string bin("\0\xff\x1e", 3);
  ASSERT_TRUE(db_->Hset(bin, bin, bin).ok());
  EXPECT_EQ(db_->Hget(bin, bin).Bytes(), bin);
  // Deleting the last key leaves an empty hash.
  ASSERT_TRUE(db_->Hdel("h", "k").ok());
  ASSERT_TRUE(db_->Hdel("h", "empty").ok());
  EXPECT_EQ(db_->Hget("h", "k").State, "key_not_found");
  // The hash outlives its last key: Hget says key_not_found, and an empty scan reports "error"
  // rather than bucket_not_found.
  EXPECT_EQ(db_->Hscan("h", "", 0).State, "error");
}

TEST_F(TarndbTest, HashAndSortedSetOfTheSameNameAreSeparate) {
  ASSERT_TRUE(db_->Hset("same", "m", "v").ok());
  ASSERT_TRUE(db_->Zset("same", "m", 5).ok());
  EXPECT_EQ(db_->Hget("same", "m").String(), "v");
  EXPECT_EQ(db_->Zget("same", "m").Uint64(), 5u);
  // Removing the hash bucket leaves the sorted set of the same name untouched.
  ASSERT_TRUE(db_->HdelBucket("same").ok());
  EXPECT_EQ(db_->Zget("same", "m").Uint64(), 5u);
}

TEST_F(TarndbTest, EmptyKeyIsRefusedAndWritesNothing) {
  // The empty key is refused before the hash is created, so the Hget below still finds no bucket.
  Status st = db_->Hset("h", "", "v");
  EXPECT_EQ(st.message(), "key required");
  EXPECT_EQ(db_->Hget("h", "x").State, "bucket_not_found");
  st = db_->Zset("z", "", 1);
  EXPECT_EQ(st.message(), "key required");
  EXPECT_EQ(db_->Zscan("z", "", "", 0).State, "bucket_not_found");
}

TEST_F(TarndbTest, HmsetRefusesOddOrEmptyAndIsAllOrNothing) {
  // Three items cannot pair up, and an empty list is refused the same way.
  EXPECT_EQ(db_->Hmset("h", {"a", "1", "b"}).message(), kErrOddKvs);
  EXPECT_EQ(db_->Hmset("h", {}).message(), kErrOddKvs);
  EXPECT_EQ(db_->Hget("h", "a").State, "bucket_not_found");
  // The failing put (empty key) undoes the puts before it.
  EXPECT_EQ(db_->Hmset("h", {"a", "1", "", "2", "c", "3"}).message(), "key required");
  EXPECT_EQ(db_->Hget("h", "a").State, "bucket_not_found");
  // When a key repeats in one call the later value wins, so "a" ends as "3".
  ASSERT_TRUE(db_->Hmset("h", {"a", "1", "b", "2", "a", "3"}).ok());
  EXPECT_EQ(db_->Hget("h", "a").String(), "3");
  EXPECT_EQ(db_->Hget("h", "b").String(), "2");
}

// Hincr treats a missing key as 0, adds a signed step to the stored 8-byte unsigned value, and
// refuses any result outside 0..2^64-1. For "int64 min on max": 2^64-1 - 2^63 = 2^63-1, which is
// in range. For "int64 min on small": 10 - 2^63 is below zero, so it fails with "overflow number".
TEST_F(TarndbTest, Hincr) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    std::optional<uint64_t> old;  // nullopt: key missing
    int64_t step;
    std::optional<uint64_t> want;  // nullopt: "overflow number"
  } cases[] = {
      {"missing key +1", std::nullopt, 1, 1},
      {"missing key -1", std::nullopt, -1, std::nullopt},
      {"missing key 0", std::nullopt, 0, 0},
      {"down to zero", 5, -5, 0},
      {"below zero", 5, -6, std::nullopt},
      {"up to max", kMax - 2, 2, kMax},
      {"past max", kMax - 2, 3, std::nullopt},
      {"int64 min on max", kMax, kMin, kMax - (uint64_t{1} << 63)},
      {"int64 min on small", 10, kMin, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case uses its own hash name, so no case sees another's counter.
    std::string name = "counter" + std::to_string(i++);
    if (c.old) {
      ASSERT_TRUE(db_->Hset(name, "k", I2b(*c.old)).ok());
    }
    Result<uint64_t> got = db_->Hincr(name, "k", c.step);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, *c.want) << c.what;
      // The stored value is the 8-byte encoding of the result, not decimal text.
      EXPECT_EQ(db_->Hget(name, "k").Bytes(), I2b(*c.want)) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), "overflow number") << c.what;
      if (c.old) {
        EXPECT_EQ(db_->Hget(name, "k").Uint64(), *c.old) << c.what;
      } else {
        // An overflow on a missing key does not even create the hash.
        EXPECT_EQ(db_->Hget(name, "k").State, "bucket_not_found") << c.what;
      }
    }
  }
}

TEST_F(TarndbTest, HincrStoresEightBytes) {
  auto v = db_->Hincr("count", "comment_num", 1);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1u);
  // The first increment of a new counter stores 1 as eight big-endian bytes.
  EXPECT_EQ(db_->Hget("count", "comment_num").Bytes(), std::string("\0\0\0\0\0\0\0\x01", 8));
}

TEST_F(TarndbTest, DeletesAndBuckets) {
  // Missing hash or key: no error.
  EXPECT_TRUE(db_->Hdel("h", "k").ok());
  EXPECT_TRUE(db_->Hmdel("h", {"a", "b"}).ok());
  EXPECT_EQ(db_->HdelBucket("h").message(), "bucket not found");
  ASSERT_TRUE(db_->Hmset("h", {"a", "1", "b", "2", "c", "3"}).ok());
  EXPECT_TRUE(db_->Hdel("h", "zz").ok());
  // Missing keys in the list are skipped, and the present ones ("a", "c") are still deleted.
  EXPECT_TRUE(db_->Hmdel("h", {"a", "missing", "c"}).ok());
  EXPECT_THAT(Keys(db_->Hscan("h", "", 0)), ElementsAre("b"));
  ASSERT_TRUE(db_->HsetSequence("h", 10).ok());
  ASSERT_TRUE(db_->HdelBucket("h").ok());
  EXPECT_EQ(db_->Hget("h", "b").State, "bucket_not_found");
  // Dropping the bucket also drops its sequence, so the count reads 0 again.
  EXPECT_EQ(db_->Hsequence("h"), 0u);
}

TEST_F(TarndbTest, NoOpWritesDoNotCommit) {
  ASSERT_TRUE(db_->Hset("h", "k", "v").ok());
  ASSERT_TRUE(db_->Zset("z", "m", 3).ok());
  // Each committed write raises the transaction id by one, so an unchanged id means nothing was
  // written.
  uint64_t before = Txid();
  EXPECT_TRUE(db_->Hdel("h", "missing").ok());
  EXPECT_TRUE(db_->Hdel("nohash", "k").ok());
  EXPECT_TRUE(db_->Hmdel("h", {"x", "y"}).ok());
  // Setting the score it already has changes nothing, so it does not commit.
  EXPECT_TRUE(db_->Zset("z", "m", 3).ok());
  EXPECT_TRUE(db_->Zdel("z", "missing").ok());
  EXPECT_FALSE(db_->Hincr("h2", "k", -1).ok());
  EXPECT_EQ(Txid(), before);
  EXPECT_TRUE(db_->Zset("z", "m", 4).ok());
  // A real score change commits exactly one transaction.
  EXPECT_EQ(Txid(), before + 1);
}

TEST_F(TarndbTest, Hmget) {
  EXPECT_EQ(db_->Hmget("h", {"a"}).State, "bucket_not_found");
  ASSERT_TRUE(db_->Hmset("h", {"a", "1", "c", "3"}).ok());
  // Only found keys are returned, as key and value pairs in request order: "c" before "a", with
  // missing "b" left out.
  Reply r = db_->Hmget("h", {"c", "b", "a"});
  EXPECT_TRUE(r.OK());
  EXPECT_THAT(r.Data, ElementsAre(BS(std::string("c")), BS(std::string("3")),
                                  BS(std::string("a")), BS(std::string("1"))));
  r = db_->Hmget("h", {"x", "y"});
  // When no key is found, or none is asked for, the State is "error" and Data is empty.
  EXPECT_EQ(r.State, "error");
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(db_->Hmget("h", {}).State, "error");
}

TEST_F(TarndbTest, HashScans) {
  const std::string ff("\xff", 1);
  const std::string ff_a("\xff" "a", 2);
  // The keys include 0xFF and 0xFF 'a', which sort after every ordinary ASCII key.
  ASSERT_TRUE(db_->Hmset("h", {"b", "", "d", "", "f", "", "h", "", ff_a, "", ff, ""}).ok());
  struct Case {
    bool reverse;
    std::string start;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {false, "", 0, {"b", "d", "f", "h", ff, ff_a}},
      {false, "", -1, {"b", "d", "f", "h", ff, ff_a}},
      {false, "", 2, {"b", "d"}},
      {false, "d", 0, {"f", "h", ff, ff_a}},  // the start key itself is left out
      {false, "c", 2, {"d", "f"}},
      {false, "a", 1, {"b"}},
      {false, ff_a, 0, {}},
      {true, "", 0, {"h", "f", "d", "b"}},  // keys from 0xFF on are above the top
      {true, "", 2, {"h", "f"}},
      {true, "f", 0, {"d", "b"}},
      {true, "e", 1, {"d"}},
      {true, "zzz", 0, {"h", "f", "d", "b"}},  // above every ordinary key
      {true, std::string(3, '\xff'), 0, {ff_a, ff, "h", "f", "d", "b"}},
      {true, "b", 0, {}},
      {true, "a", 0, {}},
  };
  for (const Case& c : cases) {
    Reply r = c.reverse ? db_->Hrscan("h", c.start, c.limit) : db_->Hscan("h", c.start, c.limit);
    EXPECT_THAT(Keys(r), ElementsAreArray(c.want))
        << (c.reverse ? "Hrscan" : "Hscan") << " from '" << c.start << "' limit " << c.limit;
    // An empty result is reported as "error", never as ok with no data.
    EXPECT_EQ(r.State, c.want.empty() ? "error" : "ok");
  }
  EXPECT_EQ(db_->Hscan("missing", "", 0).State, "bucket_not_found");
  EXPECT_EQ(db_->Hrscan("missing", "", 0).State, "bucket_not_found");
}

TEST_F(TarndbTest, ScansCrossManyPages) {
  // Enough keys to span several leaves, so the walk steps between pages.
  constexpr uint64_t kKeys = 3000;
  std::vector<std::string> kvs;
  for (uint64_t i = 1; i <= kKeys; ++i) {
    // The keys are 8-byte big-endian ids, so key order matches id order 1..3000.
    kvs.push_back(I2b(i));
    kvs.push_back(std::string(40, 'v'));
  }
  ASSERT_TRUE(db_->Hmset("big", kvs).ok());
  Reply all = db_->Hscan("big", "", 0);
  ASSERT_EQ(all.KvLen(), kKeys);
  // Page through backwards, 7 at a time, as the list pages do.
  std::string start;
  uint64_t expect = kKeys;
  for (;;) {
    Reply page = db_->Hrscan("big", start, 7);
    // An empty page comes back not OK, which ends the walk.
    if (!page.OK()) break;
    for (const Entry& e : page.List()) EXPECT_EQ(e.Key.Uint64(), expect--);
    // The next start is the last key of this page (the second-to-last Data element). Because the
    // start is exclusive, no key is returned twice.
    start = page.Data[page.Data.size() - 2].Bytes();
  }
  // Reaching 0 shows all 3000 ids were seen, in strictly descending order.
  EXPECT_EQ(expect, 0u);
}

TEST_F(TarndbTest, Sequences) {
  EXPECT_EQ(db_->Hsequence("article"), 0u);
  // HnextSequence raises the counter and returns the new value. An unknown name starts from 0, so
  // the first call gives 1.
  EXPECT_EQ(*db_->HnextSequence("article"), 1u);
  EXPECT_EQ(*db_->HnextSequence("article"), 2u);
  EXPECT_EQ(db_->Hsequence("article"), 2u);
  // The bucket now exists though it has no keys.
  EXPECT_EQ(db_->Hget("article", "x").State, "key_not_found");
  ASSERT_TRUE(db_->HsetSequence("user", 100).ok());
  // HsetSequence sets the current value, so the next value is one higher: 100 gives 101.
  EXPECT_EQ(*db_->HnextSequence("user"), 101u);
  ASSERT_TRUE(db_->HsetSequence("user", std::numeric_limits<uint64_t>::max()).ok());
  EXPECT_EQ(db_->Hsequence("user"), std::numeric_limits<uint64_t>::max());

  // Sorted sets count on their score bucket, apart from a hash of that name.
  EXPECT_EQ(db_->Zsequence("article"), 0u);
  EXPECT_EQ(*db_->ZnextSequence("article"), 1u);
  ASSERT_TRUE(db_->ZsetSequence("article", 7).ok());
  EXPECT_EQ(db_->Zsequence("article"), 7u);
  // The sorted-set counter moved to 7 while the hash counter of the same name stayed at 2.
  EXPECT_EQ(db_->Hsequence("article"), 2u);
  Reopen();
  // Both counters survive a reopen.
  EXPECT_EQ(db_->Zsequence("article"), 7u);
  EXPECT_EQ(db_->Hsequence("article"), 2u);
}

// ---- Sorted sets -----------------------------------------------------------------

TEST_F(TarndbTest, ZsetMovesTheIndexEntry) {
  ASSERT_TRUE(db_->Zset("z", "m", 5).ok());
  ASSERT_TRUE(db_->Zset("z", "n", 7).ok());
  // Giving m a new score moves its index entry, so the scan lists m once at 9, after n at 7.
  ASSERT_TRUE(db_->Zset("z", "m", 9).ok());
  Reply r = db_->Zscan("z", "", "", 0);
  // Zscan's Data pairs each member with its 8-byte score.
  EXPECT_THAT(r.Data, ElementsAre(BS(std::string("n")), BS(I2b(7)), BS(std::string("m")),
                                  BS(I2b(9))));
  Reply get = db_->Zget("z", "m");
  EXPECT_TRUE(get.OK());
  EXPECT_EQ(get.Bytes(), I2b(9));
  EXPECT_EQ(db_->Zget("z", "x").State, "key_not_found");
  EXPECT_EQ(db_->Zget("nz", "x").State, "bucket_not_found");
}

TEST_F(TarndbTest, ZmsetAndZmget) {
  EXPECT_EQ(db_->Zmset("z", {"a", I2b(1), "b"}).message(), kErrOddKvs);
  EXPECT_EQ(db_->Zmset("z", {}).message(), kErrOddKvs);
  // "123" is not 8 bytes, so it fails with kErrScoreSize and nothing is written, not even the
  // valid pair for "a".
  EXPECT_EQ(db_->Zmset("z", {"a", I2b(1), "b", "123"}).message(), kErrScoreSize);
  EXPECT_EQ(db_->Zget("z", "a").State, "bucket_not_found");
  // The repeated "a" takes its later score 2, so it sorts after "b" at 1.
  ASSERT_TRUE(db_->Zmset("z", {"a", I2b(3), "b", I2b(1), "a", I2b(2)}).ok());
  EXPECT_THAT(Keys(db_->Zscan("z", "", "", 0)), ElementsAre("b", "a"));
  // Missing members are skipped, and found ones keep request order.
  Reply r = db_->Zmget("z", {"a", "missing", "b"});
  EXPECT_TRUE(r.OK());
  EXPECT_THAT(r.Data, ElementsAre(BS(std::string("a")), BS(I2b(2)), BS(std::string("b")),
                                  BS(I2b(1))));
  EXPECT_EQ(db_->Zmget("z", {"x"}).State, "error");
  EXPECT_EQ(db_->Zmget("nz", {"x"}).State, "bucket_not_found");
}

TEST_F(TarndbTest, Zincr) {
  auto v = db_->Zincr("num", "c1", 1);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(*db_->Zincr("num", "c1", 4), 5u);
  EXPECT_EQ(*db_->Zincr("num", "c2", 3), 3u);
  // 3 + (-4) is below zero, so it fails and c2 keeps 3.
  EXPECT_EQ(db_->Zincr("num", "c2", -4).status().message(), "overflow number");
  EXPECT_EQ(db_->Zincr("num", "c3", -1).status().message(), "overflow number");
  // The failed increment did not create c3, and the bucket exists, so the state is key_not_found.
  EXPECT_EQ(db_->Zget("num", "c3").State, "key_not_found");
  // A step of 0 keeps the member in the index.
  EXPECT_EQ(*db_->Zincr("num", "c1", 0), 5u);
  EXPECT_THAT(Keys(db_->Zscan("num", "", "", 0)), ElementsAre("c2", "c1"));
  // A score of 0 is kept in the index, not deleted, and sorts first.
  EXPECT_EQ(*db_->Zincr("num", "c1", -5), 0u);
  Reply r = db_->Zscan("num", "", "", 0);
  EXPECT_THAT(r.Data, ElementsAre(BS(std::string("c1")), BS(I2b(0)), BS(std::string("c2")),
                                  BS(I2b(3))));
  EXPECT_THAT(Keys(db_->Zrscan("num", "", "", 0)), ElementsAre("c2", "c1"));
}

TEST_F(TarndbTest, ZdelAndZdelBucket) {
  EXPECT_TRUE(db_->Zdel("z", "m").ok());
  EXPECT_TRUE(db_->Zmdel("z", {"m"}).ok());
  // Deleting missing members succeeds, but dropping a missing bucket is an error.
  EXPECT_EQ(db_->ZdelBucket("z").message(), "bucket not found");
  ASSERT_TRUE(db_->Zmset("z", {"a", I2b(1), "b", I2b(2), "c", I2b(3)}).ok());
  EXPECT_TRUE(db_->Zdel("z", "b").ok());
  EXPECT_TRUE(db_->Zdel("z", "missing").ok());
  EXPECT_THAT(Keys(db_->Zscan("z", "", "", 0)), ElementsAre("a", "c"));
  EXPECT_EQ(db_->Zget("z", "b").State, "key_not_found");
  EXPECT_TRUE(db_->Zmdel("z", {"c", "missing", "a"}).ok());
  // With every member gone the sorted set still exists, so the scans report "error" (empty), not
  // bucket_not_found.
  EXPECT_EQ(db_->Zscan("z", "", "", 0).State, "error");
  EXPECT_EQ(db_->Zrscan("z", "", "", 0).State, "error");
  ASSERT_TRUE(db_->Zset("z", "a", 1).ok());
  ASSERT_TRUE(db_->ZdelBucket("z").ok());
  EXPECT_EQ(db_->Zget("z", "a").State, "bucket_not_found");
  EXPECT_EQ(db_->Zscan("z", "", "", 0).State, "bucket_not_found");
  // Dropping the bucket also clears its sequence.
  EXPECT_EQ(db_->Zsequence("z"), 0u);
}

TEST_F(TarndbTest, SortedSetScans) {
  // Scores with ties; index order is (score, member).
  ASSERT_TRUE(db_->Zmset("z", {"a", I2b(10), "c", I2b(10), "e", I2b(10), "b", I2b(20), "d",
                               I2b(5), std::string("\xff", 1), I2b(10)})
                  .ok());
  const std::string ff("\xff", 1);
  struct Case {
    bool reverse;
    std::string key;
    std::string score;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {false, "", "", 0, {"d", "a", "c", "e", ff, "b"}},
      {false, "", "", 3, {"d", "a", "c"}},
      {false, "c", I2b(10), 0, {"e", ff, "b"}},  // same score, above the member
      {false, "", I2b(10), 0, {"a", "c", "e", ff, "b"}},
      {false, "", I2b(11), 0, {"b"}},
      {false, "zz", I2b(20), 0, {}},
      {true, "", "", 0, {"b", ff, "e", "c", "a", "d"}},
      {true, "", "", 2, {"b", ff}},
      // Same score below the member first, then smaller scores.
      {true, "c", I2b(10), 0, {"a", "d"}},
      {true, "e", I2b(10), 1, {"c"}},
      {true, "", I2b(10), 0, {"e", "c", "a", "d"}},  // "" counts as 0xFF: ff itself is left out
      {true, "", I2b(30), 0, {"b", ff, "e", "c", "a", "d"}},
      {true, "a", I2b(5), 0, {}},
      {true, "", I2b(4), 0, {}},
  };
  for (const Case& c : cases) {
    Reply r = c.reverse ? db_->Zrscan("z", c.key, c.score, c.limit)
                        : db_->Zscan("z", c.key, c.score, c.limit);
    EXPECT_THAT(Keys(r), ElementsAreArray(c.want))
        << (c.reverse ? "Zrscan" : "Zscan") << " from (" << B2i(c.score) << ", '" << c.key
        << "') limit " << c.limit;
    EXPECT_EQ(r.State, c.want.empty() ? "error" : "ok");
  }
  // Values are the 8 score bytes.
  Reply r = db_->Zrscan("z", "", "", 1);
  // The top of the reverse scan is b, and its value is the score 20.
  EXPECT_EQ(r.Data.at(1).Uint64(), 20u);
  EXPECT_EQ(db_->Zrscan("missing", "", "", 0).State, "bucket_not_found");
}

TEST_F(TarndbTest, TimelinePagingWithEqualScores) {
  // Topics with the same edit time sort by id; paging by (score, member)
  // neither repeats nor skips any of them.
  std::vector<std::string> kvs;
  for (uint64_t id = 1; id <= 50; ++id) {
    kvs.push_back(I2b(id));
    // Scores are 1000 + id/10: ids 1-9 get 1000, ids 10-19 get 1001, and so on, up to 50 with
    // 1005. Many members share each score.
    kvs.push_back(I2b(1000 + id / 10));
  }
  ASSERT_TRUE(db_->Zmset(layout::kArticleTimeline, kvs).ok());
  std::vector<uint64_t> seen;
  std::string key, score;
  for (;;) {
    // Pages of 6 give nine pages (8 full and one of 2), then a not-OK reply ends the walk.
    Reply page = db_->Zrscan(layout::kArticleTimeline, key, score, 6);
    if (!page.OK()) break;
    // key and score are overwritten for every pair, so after the page they hold its last pair, the
    // exclusive position for the next call.
    page.KvEach([&](const BS& k, const BS& s) {
      seen.push_back(k.Uint64());
      key = k.Bytes();
      score = s.Bytes();
    });
  }
  ASSERT_EQ(seen.size(), 50u);
  // Within a score, members sort by their big-endian id bytes, so the reverse walk yields 50 down
  // to 1 with no gaps or repeats.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 50 - i);
}

}  // namespace
}  // namespace tarnwick::tarndb
