// tarndb: hashes and sorted sets over the store.
//
// A hash is a named map from byte-string key to byte-string value, scanned in
// key order; a sorted set is a named set of byte-string members with unsigned
// 64-bit scores, scanned in (score, member) order. Each operation is one store
// transaction: writes commit before they return (or write nothing), reads run
// on a snapshot and never fail loudly: they report through Reply::State.
// Byte strings are std::string / std::string_view holding any bytes.
//
// Physical layout (see layout.h for the prefixes):
//   hash name        bucket 0x1E+name: key -> value
//   sorted set name  bucket 0x1D+name: member -> 8-byte big-endian score
//                    bucket 0x1F+name: score(8) + member -> empty
//
// Thread safety: a DB is shared by all threads without further locking; the
// store serialises writers and gives each reader its own snapshot. A Reply
// owns its bytes and is an ordinary value (not shared).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "tarndb/layout.h"
#include "util/status.h"

namespace tarnwick::tarndb {

// Reply states.
inline constexpr std::string_view kStateOk = "ok";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateBucketNotFound = "bucket_not_found";
inline constexpr std::string_view kStateKeyNotFound = "key_not_found";

// Error texts of the layer itself.
inline constexpr std::string_view kErrOverflow = "overflow number";
inline constexpr std::string_view kErrOddKvs = "kvs len must is an even number";
inline constexpr std::string_view kErrScoreSize = "score must be 8 bytes";

// Mode of copies made by DB::CopyTo (the database file's own mode and the
// 1 s wait for its lock are the defaults of store::Options).
inline constexpr int kFileMode = 0600;

// Decodes JSON text into `record` with nlohmann's from_json; an error text
// when the text is not JSON or does not fit the record.
template <typename T>
Status DecodeJson(std::string_view text, T* record) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      *record = std::move(j);
    } else {
      j.get_to(*record);
    }
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

// One byte string of a Reply.
class BS {
 public:
  BS() = default;
  explicit BS(std::string bytes) : b_(std::move(bytes)) {}
  explicit BS(std::string_view bytes) : b_(bytes) {}
  const std::string& Bytes() const { return b_; }
  const std::string& String() const { return b_; }
  // Big-endian number of the first 8 bytes; 0 when shorter than 8 bytes.
  uint64_t Uint64() const;
  int64_t Int64() const { return static_cast<int64_t>(Uint64()); }
  uint64_t Uint() const { return Uint64(); }
  int64_t Int() const { return Int64(); }
  // Parses the bytes as JSON; an error text when they are not JSON.
  Result<nlohmann::json> JSON() const;
  // Decodes the bytes as JSON into `record` (nlohmann from_json).
  template <typename T>
  Status JSON(T* record) const {
    return DecodeJson(b_, record);
  }
  bool operator==(const BS& o) const { return b_ == o.b_; }

 private:
  std::string b_;
};

struct Entry {
  BS Key;
  BS Value;
};

// The result of every read. State is "ok" when something was found, else
// "error" (nothing found), "bucket_not_found", "key_not_found" or the text of
// a store error. Data: single gets hold [value]; multi-gets and scans hold
// key, value, key, value ... The bytes are owned copies.
struct Reply {
  std::string State{kStateError};
  std::vector<BS> Data;

  bool OK() const { return State == kStateOk; }
  // The first element; empty when there is none.
  const std::string& Bytes() const;
  const std::string& String() const { return Bytes(); }
  // The first element as a big-endian number (BS::Uint64); 0 when none.
  uint64_t Uint64() const;
  uint64_t Uint() const { return Uint64(); }
  int64_t Int64() const { return static_cast<int64_t>(Uint64()); }
  int64_t Int() const { return Int64(); }
  // The pairs of Data in order; an odd last element is ignored.
  std::vector<Entry> List() const;
  // The pairs as key text -> value bytes; a later pair wins.
  std::map<std::string, std::string> Dict() const;
  size_t KvLen() const { return Data.size() / 2; }
  // Calls fn(key, value) for each pair in order; returns the number of pairs.
  size_t KvEach(const std::function<void(const BS& key, const BS& value)>& fn) const;
  // First element as JSON; an error when there is none or it is not JSON.
  Result<nlohmann::json> JSON() const;
  // Decodes the first element into `record`; an error when there is none.
  template <typename T>
  Status JSON(T* record) const {
    if (Data.empty()) return Status::Error("reply has no data");
    return Data.front().JSON(record);
  }
};

class DB {
 public:
  // Opens or creates the file at `path` (mode 0600), waiting at most
  // kOpenLockTimeout for its lock ("timeout" otherwise). Other errors: the
  // store's texts ("invalid database", ...) or the system's error text.
  static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                          const store::Options& options = {});
  explicit DB(std::unique_ptr<store::Db> db) : db_(std::move(db)) {}
  // Closes the store (after its open transactions end). Later operations
  // fail with the store's "database not open". Calling it twice is harmless.
  Status Close();

  // Direct access to the store (backup job). Valid for the DB's lifetime.
  store::Db& Store() { return *db_; }
  const std::string& Path() const { return db_->Path(); }
  store::Stats Stats() const { return db_->GetStats(); }
  Status Sync() { return db_->Sync(); }
  // Writes a consistent copy of the whole file, as of one read transaction,
  // to `path` (created or truncated, mode 0600, synced).
  Status CopyTo(const std::string& path);

  // Hashes. Writes return the store's error or the layer's own texts; on an
  // error nothing is written.

  // Puts key -> value, creating the hash when missing.
  Status Hset(std::string_view name, std::string_view key, std::string_view value);
  // kvs = key, value, key, value ...; kErrOddKvs when empty or odd.
  Status Hmset(std::string_view name, const std::vector<std::string>& kvs);
  // Adds `step` to the 8-byte big-endian number under key (0 when missing
  // or shorter than 8 bytes) and returns the new value; kErrOverflow when
  // the result would leave 0 .. 2^64-1.
  Result<uint64_t> Hincr(std::string_view name, std::string_view key, int64_t step);
  // Missing hash or key is no error.
  Status Hdel(std::string_view name, std::string_view key);
  // Deletes each key; errors of single deletes are ignored.
  Status Hmdel(std::string_view name, const std::vector<std::string>& keys);
  // Deletes the whole hash; "bucket not found" when missing.
  Status HdelBucket(std::string_view name);
  Reply Hget(std::string_view name, std::string_view key);
  // Pairs of the keys that exist, in the order requested.
  Reply Hmget(std::string_view name, const std::vector<std::string>& keys);
  // Pairs of keys > key_start ascending; limit <= 0: no limit.
  Reply Hscan(std::string_view name, std::string_view key_start, int limit);
  // Pairs of keys < key_start descending ("" counts as "\xFF").
  Reply Hrscan(std::string_view name, std::string_view key_start, int limit);
  // The hash's sequence; 0 when it does not exist.
  uint64_t Hsequence(std::string_view name);
  Status HsetSequence(std::string_view name, uint64_t value);
  // Sequence + 1, stored and returned (1 for a new hash).
  Result<uint64_t> HnextSequence(std::string_view name);

  // Sorted sets.

  // Sets member's score; writes nothing when it already has this score.
  Status Zset(std::string_view name, std::string_view member, uint64_t score);
  // kvs = member, 8 score bytes, ...; kErrOddKvs when empty or odd,
  // kErrScoreSize when a score is not 8 bytes.
  Status Zmset(std::string_view name, const std::vector<std::string>& kvs);
  // Adds `step` to the member's score (0 when missing); kErrOverflow as Hincr.
  Result<uint64_t> Zincr(std::string_view name, std::string_view member, int64_t step);
  // Missing set or member is no error.
  Status Zdel(std::string_view name, std::string_view member);
  Status Zmdel(std::string_view name, const std::vector<std::string>& members);
  // Deletes both buckets; "bucket not found" when the set is missing.
  Status ZdelBucket(std::string_view name);
  // Data = [8 score bytes].
  Reply Zget(std::string_view name, std::string_view member);
  // Pairs member, 8 score bytes, in the order requested.
  Reply Zmget(std::string_view name, const std::vector<std::string>& members);
  // Pairs member, score of entries whose (score, member) is above
  // (score_start, key_start), ascending; score_start "" counts as 8 x 0x00.
  Reply Zscan(std::string_view name, std::string_view key_start, std::string_view score_start,
              int limit);
  // Pairs member, score of entries below (score_start, key_start),
  // descending; "" counts as 8 x 0xFF for the score and "\xFF" for the key.
  Reply Zrscan(std::string_view name, std::string_view key_start, std::string_view score_start,
               int limit);
  uint64_t Zsequence(std::string_view name);
  Status ZsetSequence(std::string_view name, uint64_t value);
  Result<uint64_t> ZnextSequence(std::string_view name);

 private:
  // Runs `fn` in a write transaction. fn sets *changed when it modified
  // anything; the transaction commits when fn returns OK and changed,
  // rolls back otherwise (so a no-op costs no disk sync).
  Status Write(const std::function<Status(store::Tx& tx, bool* changed)>& fn);
  // Runs fn(tx) in a read transaction; a failure to begin lands in reply.
  template <typename Fn>
  void Read(Reply* reply, Fn&& fn);
  Reply MultiGet(std::string_view bucket, const std::vector<std::string>& keys);
  Reply Get(std::string_view bucket, std::string_view key);
  // Pairs of the entries of `bucket` strictly above `bound` in ascending
  // order starting at the first key >= `seek` (reverse: strictly below
  // `bound`, descending from just below `seek`). For a sorted set's index
  // the pairs are member, score; else key, value.
  Reply Scan(std::string_view bucket, std::string_view seek, std::string_view bound, bool reverse,
             bool sorted_set, int limit);
  uint64_t Sequence(std::string_view bucket);
  Status SetSequence(std::string_view bucket, uint64_t value);
  Result<uint64_t> NextSequence(std::string_view bucket);

  std::unique_ptr<store::Db> db_;
};

// Helpers.

// The parts one after the other.
std::string Bconcat(const std::vector<std::string_view>& parts);
// Decimal text of an unsigned 64-bit number -> 8 big-endian bytes; "" when
// the text is not such a number (empty, signs, blanks, too large).
std::string DS2b(std::string_view decimal);
// First 8 bytes as a big-endian number, in decimal; "0" when shorter.
std::string B2ds(std::string_view bytes);
// The number as 8 big-endian bytes.
std::string I2b(uint64_t v);
// First 8 bytes as a big-endian number; 0 when shorter than 8 bytes.
uint64_t B2i(std::string_view bytes);

}  // namespace tarnwick::tarndb
