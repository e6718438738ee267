/*
 * Implements hashes and sorted sets on top of the store's buckets. Each public DB method maps a
 * name to one or two prefixed bucket names and runs inside Write or Read. Write opens a write
 * transaction and commits only when its callback succeeds and reports a change, so no-op deletes
 * and same-score sets roll back. Read runs on a read transaction and reports failures through
 * Reply::State. A sorted set keeps two buckets in step: member -> score, and an index keyed by 8
 * score bytes followed by the member; ZsetIn and ZdelIn update both for each member. Numbers are
 * stored as 8 big-endian bytes through I2b and B2i.
 */
#include "tarndb/tarndb.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwick::tarndb {
namespace {

using store::Bucket;
using store::Cursor;
using store::Item;
using store::Tx;

// Width of a stored score. I2b always yields 8 big-endian bytes, so the byte order of index keys
// matches the numeric order of scores: 1 is seven zero bytes then 01, 256 is six zero bytes then
// 01 00, and both sort the same way as bytes and as numbers.
constexpr size_t kScoreSize = 8;
// Pairs a scan reserves room for up front, at most.
constexpr size_t kScanReserve = 100;

// Puts the one-byte type prefix in front of the name, so "posts" gives a 6-byte bucket name.
// Separate prefixes keep a hash and a sorted set with the same name in distinct buckets.
std::string BucketName(char prefix, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  out.push_back(prefix);
  out.append(name);
  return out;
}

// Finds the top-level bucket `name`, creating it (and setting *changed) when
// it is missing.
Result<Bucket*> Ensure(Tx& tx, std::string_view name, bool* changed) {
  // For an existing bucket *changed is left as it is, so a lookup alone never forces a commit.
  if (Bucket* b = tx.GetBucket(name)) return b;
  *changed = true;
  // Because *changed is already set, Write commits the new bucket even when the caller writes
  // nothing else. If creation fails, the error status makes Write roll back anyway.
  return tx.CreateBucketIfNotExists(name);
}

// old + step within 0 .. 2^64-1, else kErrOverflow.
Result<uint64_t> AddStep(uint64_t old, int64_t step) {
  if (step > 0) {
    uint64_t up = static_cast<uint64_t>(step);
    // This checks for overflow without wrapping. With old = 2^64-2 and step 3, old > max-3 holds,
    // so the error returns before the sum could wrap.
    if (old > std::numeric_limits<uint64_t>::max() - up) return Status::Error(kErrOverflow);
    return old + up;
  }
  // A step of 0 lands here too, with down = 0, and returns old unchanged.
  uint64_t down = 0 - static_cast<uint64_t>(step);  // |step|, also for INT64_MIN
  // For example, old 2 and step -3 give down 3 > 2, so the result would fall below zero.
  if (down > old) return Status::Error(kErrOverflow);
  return old - down;
}

// Turns the public limit into a pair count. Any limit of 0 or below becomes the largest size_t, so
// the scan loop needs no special case for "no cap".
size_t MaxPairs(int limit) {
  return limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
}

// Pushes key and then value, which keeps Data in the alternating layout that List, Dict and KvEach
// read two at a time. Each view is copied into an owned BS string.
void AppendPair(Reply* r, std::string_view key, std::string_view value) {
  r->Data.emplace_back(key);
  r->Data.emplace_back(value);
}

// Sets member -> score in a sorted set's two buckets; writes nothing when the
// member already has exactly this score.
Status ZsetIn(Bucket* key_bucket, Bucket* score_bucket, std::string_view member,
              std::string_view score, bool* changed) {
  // Copied: views into the tree may move once the transaction writes.
  std::optional<std::string> old;
  if (auto v = score_bucket->Get(member)) old.emplace(*v);
  // With the same score, this returns before *changed is touched, so a repeated Zset lets Write
  // roll back instead of committing.
  if (old && *old == score) return Status::OK();
  *changed = true;
  // The index key is the score bytes followed by the member, so the index bucket orders entries by
  // score and then by member.
  RETURN_IF_ERROR(key_bucket->Put(Bconcat({score, member}), ""));
  RETURN_IF_ERROR(score_bucket->Put(member, score));
  // The entry under the previous score is removed last. Without this delete the member would
  // appear twice in scans, once for each score.
  if (old) RETURN_IF_ERROR(key_bucket->Delete(Bconcat({*old, member})));
  return Status::OK();
}

// Removes member from a sorted set's two buckets; a missing member is no error.
Status ZdelIn(Bucket* key_bucket, Bucket* score_bucket, std::string_view member, bool* changed) {
  auto v = score_bucket->Get(member);
  if (!v) return Status::OK();
  // The index key is built into an owned string before either delete, because v views tree data
  // that the deletes may move.
  std::string index_key = Bconcat({*v, member});
  *changed = true;
  // The index entry is deleted first, then the score entry. An error from either one returns, and
  // Write rolls back the whole transaction.
  RETURN_IF_ERROR(key_bucket->Delete(index_key));
  return score_bucket->Delete(member);
}

Status CheckKvs(const std::vector<std::string>& kvs) {
  // Rejects an empty list as well as an odd one; 3 elements would leave the last key without a
  // value.
  if (kvs.empty() || kvs.size() % 2 != 0) return Status::Error(kErrOddKvs);
  return Status::OK();
}

}  // namespace

// ---- BS and Reply ----------------------------------------------------------

uint64_t BS::Uint64() const { return B2i(b_); }

Result<nlohmann::json> BS::JSON() const {
  nlohmann::json j;
  // DecodeJson's json branch stores the parsed value directly. Parse errors come back as an error
  // status, not as an exception.
  RETURN_IF_ERROR(DecodeJson(b_, &j));
  return j;
}

const std::string& Reply::Bytes() const {
  // A static empty string lets Bytes return a reference even when Data is empty; it outlives every
  // Reply.
  static const std::string kEmpty;
  return Data.empty() ? kEmpty : Data.front().Bytes();
}

uint64_t Reply::Uint64() const { return Data.empty() ? 0 : Data.front().Uint64(); }

std::vector<Entry> Reply::List() const {
  std::vector<Entry> out;
  out.reserve(KvLen());
  // The test i + 1 < size stops before an unpaired last element, so 5 elements yield 2 entries.
  for (size_t i = 0; i + 1 < Data.size(); i += 2) out.push_back(Entry{Data[i], Data[i + 1]});
  return out;
}

std::map<std::string, std::string> Reply::Dict() const {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < Data.size(); i += 2) {
    out.insert_or_assign(Data[i].Bytes(), Data[i + 1].Bytes());
  }
  return out;
}

size_t Reply::KvEach(const std::function<void(const BS& key, const BS& value)>& fn) const {
  size_t n = 0;
  for (size_t i = 0; i + 1 < Data.size(); i += 2, ++n) fn(Data[i], Data[i + 1]);
  return n;
}

Result<nlohmann::json> Reply::JSON() const {
  if (Data.empty()) return Status::Error("reply has no data");
  return Data.front().JSON();
}

// ---- DB --------------------------------------------------------------------

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const store::Options& options) {
  ASSIGN_OR_RETURN(std::unique_ptr<store::Db> db, store::Db::Open(path, options));
  return std::make_unique<DB>(std::move(db));
}

Status DB::Close() { return db_->Close(); }

Status DB::CopyTo(const std::string& path) {
  // View runs a read transaction, so the copy reflects one snapshot even while writers continue.
  return db_->View([&](Tx& tx) { return tx.CopyFile(path, kFileMode); });
}

Status DB::Write(const std::function<Status(Tx& tx, bool* changed)>& fn) {
  // Passing true requests a writable transaction. A failure to begin is returned directly, before
  // fn runs.
  ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, db_->Begin(true));
  bool changed = false;
  Status st = fn(*tx, &changed);
  // On an error or no change, the rollback discards everything fn did, including buckets that
  // Ensure created. The callback's status is passed on unchanged, which is OK for a no-op.
  if (!st.ok() || !changed) {
    tx->Rollback();
    return st;
  }
  // Commit's status becomes the result of the operation.
  return tx->Commit();
}

template <typename Fn>
void DB::Read(Reply* reply, Fn&& fn) {
  Result<std::unique_ptr<Tx>> tx = db_->Begin(false);
  if (!tx.ok()) {
    // A failed begin leaves the store's error text in State and no data, so callers see a reply
    // that is not OK.
    reply->State = tx.status().message();
    reply->Data.clear();
    return;
  }
  // fn fills the reply while the transaction is open. It stores owned copies through BS, so
  // nothing in the reply points into the snapshot that the rollback ends.
  fn(**tx);
  (*tx)->Rollback();
}

Reply DB::Get(std::string_view bucket, std::string_view key) {
  Reply r;
  Read(&r, [&](Tx& tx) {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) {
      r.State = kStateBucketNotFound;
      return;
    }
    auto v = b->Get(key);
    if (!v) {
      r.State = kStateKeyNotFound;
      return;
    }
    r.Data.emplace_back(*v);
    r.State = kStateOk;
  });
  return r;
}

Reply DB::MultiGet(std::string_view bucket, const std::vector<std::string>& keys) {
  Reply r;
  Read(&r, [&](Tx& tx) {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) {
      r.State = kStateBucketNotFound;
      return;
    }
    // Room for every key being found. This is an upper bound, because missing keys add nothing.
    r.Data.reserve(keys.size() * 2);
    // In groups, so that the store searches the keys of a group together.
    constexpr size_t kGroup = 32;
    std::string_view group[kGroup];
    std::optional<std::string_view> values[kGroup];
    for (size_t base = 0; base < keys.size(); base += kGroup) {
      // The last group may be short: 70 keys give groups of 32, 32 and 6.
      size_t n = std::min(kGroup, keys.size() - base);
      for (size_t i = 0; i < n; i++) group[i] = keys[base + i];
      b->GetMany(group, n, values);
      for (size_t i = 0; i < n; i++) {
        // Missing keys are dropped, so the pairs follow the requested order but may be fewer. A
        // key repeated in keys is appended once for each occurrence.
        if (values[i]) AppendPair(&r, group[i], *values[i]);
      }
    }
    // When no key is found, State stays at the default error state rather than key_not_found.
    if (!r.Data.empty()) r.State = kStateOk;
  });
  return r;
}

Reply DB::Scan(std::string_view bucket, std::string_view seek, std::string_view bound,
               bool reverse, bool sorted_set, int limit) {
  const size_t max_pairs = MaxPairs(limit);
  Reply r;
  Read(&r, [&](Tx& tx) {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) {
      r.State = kStateBucketNotFound;
      return;
    }
    // Room for a page of pairs; a scan without a limit grows as it goes.
    r.Data.reserve(2 * std::min<size_t>(max_pairs, kScanReserve));
    Cursor* c = b->NewCursor();
    std::optional<Item> it;
    if (!reverse) {
      // A forward walk with an empty seek starts at the first key. Otherwise it starts at the
      // first key >= seek, and the bound filter below drops a key equal to it.
      it = seek.empty() ? c->First() : c->Seek(seek);
    } else {
      // Seek lands at the first key >= seek; the walk begins just below it,
      // or at the last key when there is none.
      it = c->Seek(seek);
      it = it ? c->Prev() : c->Last();
    }
    size_t pairs = 0;
    // The loop stops at the end of the bucket or once max_pairs pairs are kept. Skipped entries do
    // not count toward the limit.
    for (; it && pairs < max_pairs; it = reverse ? c->Prev() : c->Next()) {
      // Nested buckets are skipped and not counted.
      if (it->is_bucket) continue;
      // The bound is exclusive both ways: forward keeps keys > bound, reverse keeps keys < bound.
      // For example, Hscan with key_start "b" over a, b, c seeks to b, drops b as equal and
      // returns c.
      if (reverse ? !(it->key < bound) : it->key <= bound) continue;
      if (sorted_set) {
        // Index key = score(8) + member; the pair is member, score.
        if (it->key.size() < kScoreSize) continue;
        AppendPair(&r, it->key.substr(kScoreSize), it->key.substr(0, kScoreSize));
      } else {
        AppendPair(&r, it->key, it->value);
      }
      ++pairs;
    }
    // An empty page leaves the default error state.
    if (pairs > 0) r.State = kStateOk;
  });
  return r;
}

uint64_t DB::Sequence(std::string_view bucket) {
  uint64_t seq = 0;
  db_->View([&](Tx& tx) {
       // A missing bucket leaves seq at 0. The View's status is dropped, so a failed read also
       // yields 0.
       if (Bucket* b = tx.GetBucket(bucket)) seq = b->Sequence();
       return Status::OK();
     }).IgnoreError();
  return seq;
}

Status DB::SetSequence(std::string_view bucket, uint64_t value) {
  return Write([&](Tx& tx, bool* changed) {
    ASSIGN_OR_RETURN(Bucket * b, Ensure(tx, bucket, changed));
    *changed = true;
    // The call is marked changed even when the bucket already existed, so the new value always
    // commits.
    return b->SetSequence(value);
  });
}

Result<uint64_t> DB::NextSequence(std::string_view bucket) {
  uint64_t seq = 0;
  RETURN_IF_ERROR(Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * b, Ensure(tx, bucket, changed));
    *changed = true;
    // The store advances the bucket's sequence inside this transaction. The caller gets seq only
    // after Write has committed.
    ASSIGN_OR_RETURN(seq, b->NextSequence());
    return Status::OK();
  }));
  return seq;
}

// ---- Hashes ------------------------------------------------------------------

Status DB::Hset(std::string_view name, std::string_view key, std::string_view value) {
  const std::string bucket = BucketName(kHashPrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    ASSIGN_OR_RETURN(Bucket * b, Ensure(tx, bucket, changed));
    *changed = true;
    return b->Put(key, value);
  });
}

Status DB::Hmset(std::string_view name, const std::vector<std::string>& kvs) {
  // Input is checked before any transaction begins, so malformed input opens none.
  RETURN_IF_ERROR(CheckKvs(kvs));
  const std::string bucket = BucketName(kHashPrefix, name);
  return Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * b, Ensure(tx, bucket, changed));
    *changed = true;
    // Pairs are written in order, so a key repeated in kvs ends with its last value. The first
    // failed Put aborts the loop and all the puts are rolled back.
    for (size_t i = 0; i < kvs.size(); i += 2) RETURN_IF_ERROR(b->Put(kvs[i], kvs[i + 1]));
    return Status::OK();
  });
}

Result<uint64_t> DB::Hincr(std::string_view name, std::string_view key, int64_t step) {
  const std::string bucket = BucketName(kHashPrefix, name);
  uint64_t result = 0;
  RETURN_IF_ERROR(Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * b, Ensure(tx, bucket, changed));
    uint64_t old = 0;
    if (auto v = b->Get(key)) old = B2i(*v);
    // On overflow the error returns before *changed is set, and Write rolls back, discarding any
    // bucket that Ensure just made.
    ASSIGN_OR_RETURN(result, AddStep(old, step));
    *changed = true;
    // The value is stored as the 8 bytes that B2i reads back; 5 becomes seven zero bytes followed
    // by 05.
    return b->Put(key, I2b(result));
  }));
  return result;
}

Status DB::Hdel(std::string_view name, std::string_view key) {
  const std::string bucket = BucketName(kHashPrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    Bucket* b = tx.GetBucket(bucket);
    // A missing hash or key means no change, so the transaction rolls back without a commit.
    if (b == nullptr || !b->Get(key)) return Status::OK();
    *changed = true;
    return b->Delete(key);
  });
}

Status DB::Hmdel(std::string_view name, const std::vector<std::string>& keys) {
  const std::string bucket = BucketName(kHashPrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) return Status::OK();
    for (const std::string& key : keys) {
      if (!b->Get(key)) continue;
      *changed = true;
      // changed is set before the delete, so the transaction commits once any key existed. A
      // failed single delete does not stop the remaining keys.
      b->Delete(key).IgnoreError();
    }
    return Status::OK();
  });
}

Status DB::HdelBucket(std::string_view name) {
  const std::string bucket = BucketName(kHashPrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    *changed = true;
    // A missing bucket makes DeleteBucket fail, and Write then rolls back even though changed is
    // set.
    return tx.DeleteBucket(bucket);
  });
}

Reply DB::Hget(std::string_view name, std::string_view key) {
  return Get(BucketName(kHashPrefix, name), key);
}

Reply DB::Hmget(std::string_view name, const std::vector<std::string>& keys) {
  return MultiGet(BucketName(kHashPrefix, name), keys);
}

Reply DB::Hscan(std::string_view name, std::string_view key_start, int limit) {
  // key_start serves as both the seek key and the exclusive bound, so the scan begins just after
  // it. An empty key_start starts at the first key.
  return Scan(BucketName(kHashPrefix, name), key_start, key_start, /*reverse=*/false,
              /*sorted_set=*/false, limit);
}

Reply DB::Hrscan(std::string_view name, std::string_view key_start, int limit) {
  // Seek and bound are the same, so the walk starts below key_start and excludes it.
  const std::string_view bound = key_start.empty() ? std::string_view("\xFF", 1) : key_start;
  return Scan(BucketName(kHashPrefix, name), bound, bound, /*reverse=*/true,
              /*sorted_set=*/false, limit);
}

uint64_t DB::Hsequence(std::string_view name) { return Sequence(BucketName(kHashPrefix, name)); }

Status DB::HsetSequence(std::string_view name, uint64_t value) {
  return SetSequence(BucketName(kHashPrefix, name), value);
}

Result<uint64_t> DB::HnextSequence(std::string_view name) {
  return NextSequence(BucketName(kHashPrefix, name));
}

// ---- Sorted sets -------------------------------------------------------------

Status DB::Zset(std::string_view name, std::string_view member, uint64_t score) {
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  // The score is encoded once, outside the transaction. ZsetIn compares it byte for byte with the
  // stored score.
  const std::string score_bytes = I2b(score);
  return Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * kb, Ensure(tx, key_bucket, changed));
    ASSIGN_OR_RETURN(Bucket * sb, Ensure(tx, score_bucket, changed));
    return ZsetIn(kb, sb, member, score_bytes, changed);
  });
}

Status DB::Zmset(std::string_view name, const std::vector<std::string>& kvs) {
  RETURN_IF_ERROR(CheckKvs(kvs));
  // A score of another length would break the order of the index.
  for (size_t i = 1; i < kvs.size(); i += 2) {
    if (kvs[i].size() != kScoreSize) return Status::Error(kErrScoreSize);
  }
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  return Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * kb, Ensure(tx, key_bucket, changed));
    ASSIGN_OR_RETURN(Bucket * sb, Ensure(tx, score_bucket, changed));
    for (size_t i = 0; i < kvs.size(); i += 2) {
      // A member listed twice ends with its last score; ZsetIn replaces the earlier index entry,
      // so only one remains.
      RETURN_IF_ERROR(ZsetIn(kb, sb, kvs[i], kvs[i + 1], changed));
    }
    return Status::OK();
  });
}

Result<uint64_t> DB::Zincr(std::string_view name, std::string_view member, int64_t step) {
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  uint64_t result = 0;
  RETURN_IF_ERROR(Write([&](Tx& tx, bool* changed) -> Status {
    ASSIGN_OR_RETURN(Bucket * kb, Ensure(tx, key_bucket, changed));
    ASSIGN_OR_RETURN(Bucket * sb, Ensure(tx, score_bucket, changed));
    uint64_t old = 0;
    // A missing member starts from 0, so a negative step on it fails with kErrOverflow.
    if (auto v = sb->Get(member)) old = B2i(*v);
    ASSIGN_OR_RETURN(result, AddStep(old, step));
    // A step of 0 on an existing member leaves its entries as they are.
    return ZsetIn(kb, sb, member, I2b(result), changed);
  }));
  return result;
}

Status DB::Zdel(std::string_view name, std::string_view member) {
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    Bucket* kb = tx.GetBucket(key_bucket);
    Bucket* sb = tx.GetBucket(score_bucket);
    // If either bucket is missing, the set counts as empty: nothing changes and Write rolls back.
    if (kb == nullptr || sb == nullptr) return Status::OK();
    return ZdelIn(kb, sb, member, changed);
  });
}

Status DB::Zmdel(std::string_view name, const std::vector<std::string>& members) {
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    Bucket* kb = tx.GetBucket(key_bucket);
    Bucket* sb = tx.GetBucket(score_bucket);
    if (kb == nullptr || sb == nullptr) return Status::OK();
    // Errors for single members are dropped. changed is set only by members that existed.
    for (const std::string& member : members) ZdelIn(kb, sb, member, changed).IgnoreError();
    return Status::OK();
  });
}

Status DB::ZdelBucket(std::string_view name) {
  const std::string key_bucket = BucketName(kZetKeyPrefix, name);
  const std::string score_bucket = BucketName(kZetScorePrefix, name);
  return Write([&](Tx& tx, bool* changed) {
    *changed = true;
    // The key bucket is deleted first. If either delete fails, the rollback also restores the
    // bucket already deleted.
    RETURN_IF_ERROR(tx.DeleteBucket(key_bucket));
    return tx.DeleteBucket(score_bucket);
  });
}

Reply DB::Zget(std::string_view name, std::string_view member) {
  // Reads the member -> score bucket, so Data holds the 8 raw score bytes, and Reply::Uint64 turns
  // them into the number.
  return Get(BucketName(kZetScorePrefix, name), member);
}

Reply DB::Zmget(std::string_view name, const std::vector<std::string>& members) {
  return MultiGet(BucketName(kZetScorePrefix, name), members);
}

Reply DB::Zscan(std::string_view name, std::string_view key_start, std::string_view score_start,
                int limit) {
  // An empty score_start becomes 8 zero bytes, the lowest possible score.
  const std::string score =
      score_start.empty() ? std::string(kScoreSize, '\0') : std::string(score_start);
  // The walk starts at the score alone, so members of that score below
  // key_start are passed over rather than sought.
  return Scan(BucketName(kZetKeyPrefix, name), score, Bconcat({score, key_start}),
              /*reverse=*/false, /*sorted_set=*/true, limit);
}

Reply DB::Zrscan(std::string_view name, std::string_view key_start, std::string_view score_start,
                 int limit) {
  // The seek and the bound are the same score-then-member key, so the walk starts just below that
  // pair and excludes it.
  const std::string bound =
      Bconcat({score_start.empty() ? std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)
                                   : score_start,
               key_start.empty() ? std::string_view("\xFF", 1) : key_start});
  return Scan(BucketName(kZetKeyPrefix, name), bound, bound, /*reverse=*/true,
              /*sorted_set=*/true, limit);
}

uint64_t DB::Zsequence(std::string_view name) {
  // A sorted set's sequence is kept on its score bucket.
  return Sequence(BucketName(kZetScorePrefix, name));
}

Status DB::ZsetSequence(std::string_view name, uint64_t value) {
  return SetSequence(BucketName(kZetScorePrefix, name), value);
}

Result<uint64_t> DB::ZnextSequence(std::string_view name) {
  return NextSequence(BucketName(kZetScorePrefix, name));
}

// ---- Helpers -------------------------------------------------------------------

std::string Bconcat(const std::vector<std::string_view>& parts) {
  // The total size is summed first so that out allocates only once.
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string DS2b(std::string_view decimal) {
  // Empty text, any non-digit (signs, blanks) and overflow all yield the empty string, which
  // callers can tell apart from the 8 bytes that a success always returns.
  if (decimal.empty()) return "";
  uint64_t v = 0;
  for (char ch : decimal) {
    if (ch < '0' || ch > '9') return "";
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // This rejects the next step before it can wrap. For "18446744073709551616" the last step has
    // v = 1844674407370955161 and (max-6)/10 = 1844674407370955160, so it fails. With a final
    // digit 5 the limit is 1844674407370955161, so the text is accepted and v becomes the maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return "";
    v = v * 10 + digit;
  }
  return I2b(v);
}

// std::to_string of B2i's result, so input shorter than 8 bytes gives "0".
std::string B2ds(std::string_view bytes) { return std::to_string(B2i(bytes)); }

std::string I2b(uint64_t v) {
  std::string out(8, '\0');
  // The lowest byte goes into the last slot, so 258 becomes six zero bytes followed by 01 02.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

uint64_t B2i(std::string_view bytes) {
  // Bytes after the first 8 are ignored. Fewer than 8 bytes give 0 rather than a partial number.
  if (bytes.size() < 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

}  // namespace tarnwick::tarndb
