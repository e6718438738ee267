// The single-file copy-on-write B+tree store: public interface.
//
// A Db is one open database file. Work happens inside transactions: any
// number of read-only transactions, each on the snapshot that was current
// when it began, and at most one read-write transaction at a time. Data is
// organised in buckets (named, nested key/value maps kept in byte order, each
// with a 64-bit sequence counter). The file layout is described in FORMAT.md.
//
// Ownership and lifetimes: Begin() hands the caller a Tx; Bucket and Cursor
// objects are owned by their Tx and are valid until it commits or rolls back.
// Every std::string_view handed out by a Bucket or Cursor points into the
// transaction's snapshot and is valid until the transaction ends.
//
// Thread safety: a Db may be used from any number of threads. A Tx (and its
// buckets and cursors) belongs to the thread that uses it; it must not be
// used from two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tarnwick::store {

// Error texts returned by the store (Status::message()).
inline constexpr std::string_view kErrFileSizeTooSmall = "file size too small";
inline constexpr std::string_view kErrInvalid = "invalid database";
inline constexpr std::string_view kErrVersionMismatch = "version mismatch";
inline constexpr std::string_view kErrChecksum = "checksum error";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kErrKeyRequired = "key required";
inline constexpr std::string_view kErrKeyTooLarge = "key too large";
inline constexpr std::string_view kErrValueTooLarge = "value too large";
inline constexpr std::string_view kErrBucketNotFound = "bucket not found";
inline constexpr std::string_view kErrBucketExists = "bucket already exists";
inline constexpr std::string_view kErrBucketNameRequired = "bucket name required";
inline constexpr std::string_view kErrIncompatibleValue = "incompatible value";
inline constexpr std::string_view kErrTxClosed = "tx closed";
inline constexpr std::string_view kErrTxNotWritable = "tx not writable";
inline constexpr std::string_view kErrDatabaseNotOpen = "database not open";
inline constexpr std::string_view kErrDatabaseReadOnly = "database is in read-only mode";

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;

class FileIo;  // file I/O seam (file_io.h); tests substitute a faulty one

// How long Open waits for the advisory file lock by default.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{1000};

struct Options {
  // How long Open waits for the advisory file lock (polled every 50 ms).
  std::chrono::milliseconds lock_timeout = kDefaultLockTimeout;
  // Open without creating, take a shared lock, refuse write transactions.
  bool read_only = false;
  // Mode of a newly created file.
  int file_mode = 0600;
  // Page size of a new file; 0 means the operating system's page size.
  uint32_t page_size = 0;
  // Replaces the real file system calls when set; not owned, must outlive the Db.
  FileIo* io = nullptr;
};

class Tx;
class Bucket;
class Cursor;

struct Stats {
  uint64_t page_size = 0;
  uint64_t high_water = 0;      // pages in use (meta pgid)
  uint64_t free_pages = 0;      // free and pending pages
  uint64_t txid = 0;            // id of the current meta
  uint64_t open_readers = 0;
};

class Db {
 public:
  // Opens or creates the database file at `path`. Errors: the texts above,
  // or the operating system's error text.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const Options& options = {});

  ~Db();  // closes if still open
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Closes the file and releases the lock. Waits for open transactions to
  // end first. Calling it twice is harmless.
  Status Close();

  // Starts a transaction. A writable Begin waits until the current writer
  // has finished (so a thread holding a write transaction must not begin
  // another). The caller must Commit or Rollback (the destructor of an
  // unfinished Tx rolls back), and every Tx must end before the Db is
  // destroyed. Errors: "database not open", "database is in read-only mode",
  // or the error that left the file unusable for writing after a failed
  // commit could not be undone.
  Result<std::unique_ptr<Tx>> Begin(bool writable);

  // Runs `fn` in a read-write transaction; commits when it returns OK,
  // rolls back otherwise and returns its Status.
  Status Update(const std::function<Status(Tx&)>& fn);
  // Runs `fn` in a read-only transaction.
  Status View(const std::function<Status(Tx&)>& fn);

  Status Sync();
  const std::string& Path() const;
  Stats GetStats() const;

  class Impl;

 private:
  explicit Db(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Tx {
 public:
  virtual ~Tx() = default;
  virtual bool Writable() const = 0;
  virtual uint64_t Id() const = 0;
  // Size in bytes of the database as this transaction sees it (pgid * page size).
  virtual uint64_t Size() const = 0;

  // Top-level buckets. Bucket() returns nullptr when missing (or when the
  // name holds a plain value).
  virtual Bucket* GetBucket(std::string_view name) = 0;
  virtual Result<Bucket*> CreateBucket(std::string_view name) = 0;
  virtual Result<Bucket*> CreateBucketIfNotExists(std::string_view name) = 0;
  virtual Status DeleteBucket(std::string_view name) = 0;
  // Cursor over the top-level bucket (names of the top-level buckets).
  virtual Cursor* NewCursor() = 0;

  // Writes the changes (see FORMAT.md for the order of writes and syncs).
  // On error nothing of the transaction is visible and the transaction is
  // poisoned: every further call fails with that error.
  virtual Status Commit() = 0;
  // Ends the transaction, discarding changes. Harmless when already ended.
  virtual void Rollback() = 0;

  // Writes a consistent copy of the whole database file, as of this
  // transaction, to `path` (created or truncated, with `mode`), and syncs it.
  virtual Status CopyFile(const std::string& path, int mode = 0600) = 0;
};

class Bucket {
 public:
  virtual ~Bucket() = default;

  // The value of `key`; nullopt when missing or when the key names a nested
  // bucket. Valid until the transaction ends.
  virtual std::optional<std::string_view> Get(std::string_view key) = 0;
  // values[i] = Get(keys[i]) for every i < n. Faster than single gets for
  // many keys: the searches run side by side, so that their cache misses
  // overlap.
  virtual void GetMany(const std::string_view* keys, size_t n,
                       std::optional<std::string_view>* values) = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // Deletes `key`; a missing key is no error. "incompatible value" for a
  // nested bucket.
  virtual Status Delete(std::string_view key) = 0;

  virtual uint64_t Sequence() const = 0;
  virtual Status SetSequence(uint64_t value) = 0;
  // Increments and returns the sequence.
  virtual Result<uint64_t> NextSequence() = 0;

  // Nested buckets.
  virtual Bucket* GetBucket(std::string_view name) = 0;
  virtual Result<Bucket*> CreateBucket(std::string_view name) = 0;
  virtual Result<Bucket*> CreateBucketIfNotExists(std::string_view name) = 0;
  virtual Status DeleteBucket(std::string_view name) = 0;

  virtual Cursor* NewCursor() = 0;
  virtual bool Writable() const = 0;
};

// One position of a cursor. For a nested bucket `is_bucket` is true and
// `value` is empty.
struct Item {
  std::string_view key;
  std::string_view value;
  bool is_bucket = false;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Each returns the item at the new position, or nullopt past either end.
  virtual std::optional<Item> First() = 0;
  virtual std::optional<Item> Last() = 0;
  // First key >= `key`.
  virtual std::optional<Item> Seek(std::string_view key) = 0;
  virtual std::optional<Item> Next() = 0;
  virtual std::optional<Item> Prev() = 0;
  // Deletes the item at the cursor (writable transactions only); a
  // following Next() returns the item after the deleted one.
  // "incompatible value" when the item is a nested bucket.
  virtual Status Delete() = 0;
};

}  // namespace tarnwick::store
