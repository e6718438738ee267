// tarndb: hashes and sorted sets over the store.
//
// A hash is a named map from byte-string key to byte-string value; a sorted
// set is a named set of byte-string members with unsigned 64-bit scores. Each
// operation is one store transaction: writes commit before they return, reads
// run on a snapshot. Byte strings are std::string (any bytes).
//
// Thread safety: a DB is shared by all threads without further locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "util/status.h"

namespace tarnwick::tarndb {

inline constexpr char kHashPrefix = 0x1E;
inline constexpr char kZetScorePrefix = 0x1D;
inline constexpr char kZetKeyPrefix = 0x1F;

// Reply states.
inline constexpr std::string_view kStateOk = "ok";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateBucketNotFound = "bucket_not_found";
inline constexpr std::string_view kStateKeyNotFound = "key_not_found";

// Error texts of the layer itself.
inline constexpr std::string_view kErrOverflow = "overflow number";
inline constexpr std::string_view kErrOddKvs = "kvs len must is an even number";

// One byte string of a Reply.
class BS {
 public:
  BS() = default;
  explicit BS(std::string bytes) : b_(std::move(bytes)) {}
  const std::string& Bytes() const { return b_; }
  const std::string& String() const { return b_; }
  // Big-endian number of the first 8 bytes; 0 when shorter than 8 bytes.
  uint64_t Uint64() const;
  int64_t Int64() const { return static_cast<int64_t>(Uint64()); }
  uint64_t Uint() const { return Uint64(); }
  int64_t Int() const { return Int64(); }
  // Parses the bytes as JSON; an error text when they are not JSON.
  Result<nlohmann::json> JSON() const;
  bool operator==(const BS& o) const { return b_ == o.b_; }

 private:
  std::string b_;
};

struct Entry {
  BS Key;
  BS Value;
};

struct Reply {
  std::string State{kStateError};
  std::vector<BS> Data;

  bool OK() const { return State == kStateOk; }
  std::string Bytes() const;
  std::string String() const;
  uint64_t Uint64() const;
  uint64_t Uint() const { return Uint64(); }
  int64_t Int64() const { return static_cast<int64_t>(Uint64()); }
  int64_t Int() const { return Int64(); }
  std::vector<Entry> List() const;
  std::map<std::string, std::string> Dict() const;
  size_t KvLen() const { return Data.size() / 2; }
  size_t KvEach(const std::function<void(const BS& key, const BS& value)>& fn) const;
  // First element as JSON; an error when there is none or it is not JSON.
  Result<nlohmann::json> JSON() const;
};

class DB {
 public:
  // Opens or creates the file (mode 0600), waiting at most 1 s for its lock.
  static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                          const store::Options& options = {});
  explicit DB(std::unique_ptr<store::Db> db) : db_(std::move(db)) {}
  Status Close();

  // Direct access to the store (backup job).
  store::Db& Store() { return *db_; }

  // Hashes.
  Status Hset(std::string_view name, std::string_view key, std::string_view value);
  Status Hmset(std::string_view name, const std::vector<std::string>& kvs);
  Result<uint64_t> Hincr(std::string_view name, std::string_view key, int64_t step);
  Status Hdel(std::string_view name, std::string_view key);
  Status Hmdel(std::string_view name, const std::vector<std::string>& keys);
  Status HdelBucket(std::string_view name);
  Reply Hget(std::string_view name, std::string_view key);
  Reply Hmget(std::string_view name, const std::vector<std::string>& keys);
  Reply Hscan(std::string_view name, std::string_view key_start, int limit);
  Reply Hrscan(std::string_view name, std::string_view key_start, int limit);
  uint64_t Hsequence(std::string_view name);
  Status HsetSequence(std::string_view name, uint64_t value);
  Result<uint64_t> HnextSequence(std::string_view name);

  // Sorted sets.
  Status Zset(std::string_view name, std::string_view member, uint64_t score);
  Status Zmset(std::string_view name, const std::vector<std::string>& kvs);
  Result<uint64_t> Zincr(std::string_view name, std::string_view member, int64_t step);
  Status Zdel(std::string_view name, std::string_view member);
  Status Zmdel(std::string_view name, const std::vector<std::string>& members);
  Status ZdelBucket(std::string_view name);
  Reply Zget(std::string_view name, std::string_view member);
  Reply Zmget(std::string_view name, const std::vector<std::string>& members);
  Reply Zscan(std::string_view name, std::string_view key_start, std::string_view score_start,
              int limit);
  Reply Zrscan(std::string_view name, std::string_view key_start, std::string_view score_start,
               int limit);
  uint64_t Zsequence(std::string_view name);
  Status ZsetSequence(std::string_view name, uint64_t value);
  Result<uint64_t> ZnextSequence(std::string_view name);

 private:
  std::unique_ptr<store::Db> db_;
};

// Helpers.
std::string Bconcat(const std::vector<std::string_view>& parts);
std::string DS2b(std::string_view decimal);  // "" when not a decimal uint64
std::string B2ds(std::string_view bytes);    // requires >= 8 bytes
std::string I2b(uint64_t v);
uint64_t B2i(std::string_view bytes);        // first 8 bytes, big-endian

}  // namespace tarnwick::tarndb
