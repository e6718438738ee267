// The engine's internal types: the Db state shared by transactions, the
// transaction, bucket and cursor implementations, and the in-memory node a
// write transaction builds for every page it changes.
//
// A read transaction works on pages in the shared read-only mapping only. A
// write transaction materialises the pages it changes as Nodes (whose keys
// and values point into the mapping or into the transaction's arena), and on
// commit rebalances, splits and writes them to newly allocated pages.
//
// Thread safety: Db::Impl guards its shared fields with mu_ (see there). A
// transaction and everything it owns is used by one thread at a time. The
// writer lock (writer_mu_) is held by the one write transaction from Begin
// until it ends; the writer-only state (WriterState) is touched only while it
// is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/file_io.h"
#include "store/freelist.h"
#include "store/page.h"
#include "store/store.h"
#include "util/thread_annotations.h"

namespace tarnwick::store {

class BucketImpl;
class TxImpl;

// Buffers of one size kept for reuse by later write transactions, so that a
// commit reuses the memory of the one before instead of handing it back to
// the system and faulting it in again. Keeps at most `keep` buffers.
//
// Thread safety: may be used from any thread (a transaction object may be
// destroyed after the writer lock was released).
class BufferPool {
 public:
  BufferPool(size_t size, size_t keep) : size_(size), keep_(keep) {}
  size_t size() const { return size_; }
  // A buffer of size() bytes with undefined contents.
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buf);

 private:
  const size_t size_;
  const size_t keep_;
  Mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_ GUARDED_BY(mu_);
};

// The pools of one Db's write transactions: single-page buffers and arena
// blocks. Shared by the Db and its write transactions, so that a
// transaction destroyed late still has somewhere to put its memory.
struct WritePools {
  WritePools(size_t page_size, size_t block_size);
  BufferPool pages;
  BufferPool blocks;
};

// Bump allocator for keys and values written by a transaction; everything
// lives until the transaction is destroyed. Blocks come from `pool` when
// one is given, and go back there.
class Arena {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;

  explicit Arena(BufferPool* pool) : pool_(pool) {}
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* Allocate(size_t n);
  std::string_view Copy(std::string_view s);

 private:
  BufferPool* pool_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // kBlockSize each
  std::vector<std::unique_ptr<char[]>> large_;   // single large allocations
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// One element of a node: a leaf's key/value (with flags) or a branch's
// key/child.
struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;
  std::string_view key;
  std::string_view value;
};

// A page being rewritten by a write transaction.
class Node {
 public:
  Node(BucketImpl* bucket, bool is_leaf, Node* parent)
      : bucket_(bucket), is_leaf_(is_leaf), parent_(parent) {}

  // Loads the elements of `page` (whose id is `pgid`, 0 for inline pages).
  void Read(const PageView& page, uint64_t pgid);
  // Bytes of the page this node writes (header, elements, keys, values).
  size_t Size() const;
  // Writes the page header (flags, count, overflow) and elements into `p`
  // (Size() bytes at least). The caller sets the id.
  void Write(char* p, uint32_t overflow) const;

  // Index of the first inode whose key is >= key.
  size_t LowerBound(std::string_view key) const;
  // Replaces the inode keyed `old_key` or inserts a new one.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t pgid, uint32_t flags);
  // Removes the inode with `key` if present; marks the node unbalanced.
  void Del(std::string_view key);

  Node* ChildAt(size_t i);
  size_t ChildIndex(const Node* child) const;
  void RemoveChild(const Node* child);
  Node* Root();
  // Returns this node's page(s) to the transaction's pending list.
  void Free();

  // Commit steps (see FORMAT.md): merge underfull nodes, then split and
  // write every node to new pages.
  void Rebalance();
  Status Spill();

  BucketImpl* bucket_;
  bool is_leaf_;
  bool unbalanced_ = false;
  bool spilled_ = false;
  bool dead_ = false;  // merged away or dropped; ignore
  // Inserts this transaction made past the last key, and anywhere else. A
  // node that only grew at its end is split into full pages (sequential
  // writes then leave full pages behind instead of half-empty ones).
  bool appended_ = false;
  bool inserted_inside_ = false;
  std::string_view key_;  // key under which the parent knows this node
  uint64_t pgid_ = 0;
  Node* parent_;
  std::vector<Node*> children_;  // materialised children, for Spill
  std::vector<Inode> inodes_;

 private:
  // Splits the node into parts that fit a page (each filled to half a page,
  // or to a whole page when the node only grew at its end); returns them in
  // key order, this node first. New parts join the parent (created when
  // this node was the root).
  std::vector<Node*> Split(size_t page_size);
};

// A cursor position: a page of the snapshot or a node of the write tx.
// Trivially constructible (see PageView); ElemRef{} is an empty position.
struct ElemRef {
  PageView page;
  Node* node;
  int index;

  int Count() const { return node ? static_cast<int>(node->inodes_.size()) : page.count; }
  bool IsLeaf() const { return node ? node->is_leaf_ : page.IsLeaf(); }
};

class CursorImpl : public Cursor {
 public:
  explicit CursorImpl(BucketImpl* bucket) : bucket_(bucket) {}

  std::optional<Item> First() override;
  std::optional<Item> Last() override;
  std::optional<Item> Seek(std::string_view key) override;
  std::optional<Item> Next() override;
  std::optional<Item> Prev() override;
  Status Delete() override;

  // Positions the cursor at the first key >= key in the leaf that would hold
  // it (possibly one past its last element). Used by Get/Put/Delete.
  void SeekLeaf(std::string_view key);
  // Element at the cursor; false past the end of the leaf.
  bool Current(std::string_view* key, std::string_view* value, uint32_t* flags) const;
  // Materialises the path to the current leaf as nodes (write tx only).
  Node* LeafNode();

 private:
  void Reset();
  bool Push(uint64_t pgid);
  void Search(std::string_view key, uint64_t pgid);
  void DescendFirst();
  void DescendLast();
  // Moves to the next/previous element; false at the end.
  bool StepNext();
  bool StepPrev();
  std::optional<Item> ItemHere() const;

  BucketImpl* bucket_;
  ElemRef stack_[kMaxDepth + 1];
  int depth_ = 0;
  bool after_delete_ = false;  // the current element is the one after a deleted one
};

class BucketImpl : public Bucket {
 public:
  BucketImpl(TxImpl* tx, const BucketHeader& header, int nesting);

  std::optional<std::string_view> Get(std::string_view key) override;
  void GetMany(const std::string_view* keys, size_t n,
               std::optional<std::string_view>* values) override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  uint64_t Sequence() const override { return sequence_; }
  Status SetSequence(uint64_t value) override;
  Result<uint64_t> NextSequence() override;
  Bucket* GetBucket(std::string_view name) override;
  Result<Bucket*> CreateBucket(std::string_view name) override;
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name) override;
  Status DeleteBucket(std::string_view name) override;
  Cursor* NewCursor() override;
  bool Writable() const override;

  // The page or node for `pgid` in this bucket.
  ElemRef PageNode(uint64_t pgid);
  // The node for `pgid`, materialised under `parent` when needed.
  Node* NodeFor(uint64_t pgid, Node* parent);
  void ForgetNode(Node* n);

  // Commit steps.
  void Rebalance();
  Status Spill();
  // True when the bucket can be stored inline in its parent's value.
  bool Inlineable() const;
  // Frees all pages of the bucket (its tree becomes inline/empty).
  void FreeAll();
  // The bucket value (header and, when inline, the page) in the arena.
  std::string_view EncodeValue(bool with_inline_page);

  TxImpl* tx_;
  uint64_t root_;
  uint64_t sequence_;
  std::string_view inline_page_;  // when root_ == 0 and not yet materialised
  int nesting_;
  Node* root_node_ = nullptr;
  std::unordered_map<uint64_t, Node*> nodes_;
  std::map<std::string, BucketImpl*, std::less<>> buckets_;  // opened children (write tx)

 private:
  Status CheckWritable() const;
  Result<BucketImpl*> OpenChild(std::string_view name, std::string_view value);
  // Visits every page (p valid) or node (n set) of the tree at `pgid`.
  template <typename Fn>
  void ForEachPageNode(uint64_t pgid, int depth, Fn&& fn);
};

// Writer-only state of the Db, touched only while the writer lock is held.
struct WriterState {
  Freelist freelist;
  uint64_t file_size = 0;
  // Set when a failed commit could not restore the meta page; every later
  // write transaction is refused with it.
  Status fatal;
};

struct DirtyPage {
  uint64_t pgid;
  uint64_t count;
  std::unique_ptr<char[]> data;
};

class TxImpl : public Tx {
 public:
  // `pools` is set for write transactions.
  TxImpl(Db::Impl* db, bool writable, const Meta& meta, const char* map,
         std::shared_ptr<WritePools> pools);
  ~TxImpl() override;

  bool Writable() const override { return writable_; }
  uint64_t Id() const override { return meta_.txid; }
  uint64_t Size() const override { return meta_.pgid * meta_.page_size; }
  Bucket* GetBucket(std::string_view name) override;
  Result<Bucket*> CreateBucket(std::string_view name) override;
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name) override;
  Status DeleteBucket(std::string_view name) override;
  Cursor* NewCursor() override;
  Status Commit() override;
  void Rollback() override;
  Status CopyFile(const std::string& path, int mode) override;

  // Validated view of page `pgid` of the snapshot (invalid when it is out
  // of range or not a branch/leaf page).
  PageView Page(uint64_t pgid) const;
  // Adds page `pgid` and its overflow pages to this tx's pending list.
  void FreePage(uint64_t pgid);
  // A buffer for `count` new pages; returns their first id. The caller
  // writes the first `used` bytes (the id is set here); the rest is zeroed.
  Result<std::pair<uint64_t, char*>> Allocate(uint64_t count, size_t used);

  Node* NewNode(BucketImpl* b, bool is_leaf, Node* parent);
  BucketImpl* NewBucket(const BucketHeader& header, int nesting);
  Status CheckOpen() const;
  // CheckOpen().ok() without building a Status.
  bool IsOpen() const { return !closed_ && poison_.ok(); }
  CursorImpl* AddCursor(BucketImpl* b);

  Db::Impl* db_;
  bool writable_;
  Meta meta_;
  const char* map_;
  uint32_t page_size_;
  bool closed_ = false;
  size_t reader_shard_ = 0;  // read transactions: where Db registered it
  Status poison_;  // set when a commit failed
  std::shared_ptr<WritePools> pools_;  // before arena_: outlives it
  Arena arena_;

 private:
  Status CommitImpl();
  Status WritePages();
  void End();

  // Lists: one allocation per element, none for an empty list, and stable
  // addresses (a read transaction typically opens one bucket).
  BucketImpl root_;
  std::list<BucketImpl> buckets_;
  std::list<CursorImpl> cursors_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<DirtyPage> dirty_;
  std::vector<uint64_t> alloc_firsts_, alloc_counts_;  // taken from the freelist
};

class Db::Impl {
 public:
  ~Impl();
  Status OpenFile(const std::string& path, const Options& options);
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  Status Close();
  Stats GetStats();

  // Called by a transaction when it ends (a read transaction with the
  // reader shard it registered in).
  void EndRead(size_t shard, uint64_t txid);
  void EndWrite(const Meta* committed);
  // Makes sure the mapping covers `size` bytes (writer only).
  Status EnsureMapped(uint64_t size);
  Meta CurrentMeta();

  FileIo* io_ = nullptr;
  int fd_ = -1;
  // Buffers reused by write transactions; set once the page size is known.
  std::shared_ptr<WritePools> pools_;
  std::string path_;
  bool read_only_ = false;
  uint32_t page_size_ = 0;

  // Held by the write transaction from Begin to its end.
  Mutex writer_mu_;
  WriterState writer_;  // only with writer_mu_ held

 private:
  // The writer lock spans Begin and the end of the transaction, so these
  // two are outside the static analysis.
  void AcquireWriter();
  void ReleaseWriter();
  Status Init(uint32_t page_size);
  Status LoadMeta(uint64_t file_size);
  Status MapFile(uint64_t min_size);
  void Unmap();

  // Read transactions register in one of several shards, picked by thread,
  // each with its own lock, so that readers on different threads share no
  // lock. The writer reads every shard when it looks for the oldest reader.
  struct alignas(64) ReaderShard {
    Mutex mu;
    bool closed GUARDED_BY(mu) = true;
    uint32_t open GUARDED_BY(mu) = 0;
    // Open read transactions per snapshot txid.
    std::vector<std::pair<uint64_t, uint32_t>> readers GUARDED_BY(mu);
  };
  static constexpr size_t kReaderShards = 8;
  // The meta and mapping a new reader starts from: snapshots_[t % 2] for
  // t = current_txid_, switched by one atomic store after a commit. A
  // reader copies its snapshot while holding its shard lock; the only writer
  // that would overwrite that slot (two commits on) must first read every
  // shard in Begin, so it waits until the reader has registered.
  struct Snapshot {
    Meta meta;
    const char* map = nullptr;
  };
  void SetReadersClosed(bool closed);
  // Makes `meta` (with the current mapping) the snapshot of new readers.
  void Publish(const Meta& meta);
  // The smallest snapshot txid of the open read transactions (max when none).
  uint64_t OldestReader();

  ReaderShard shards_[kReaderShards];
  Snapshot snapshots_[2];
  std::atomic<uint64_t> current_txid_{0};
  Mutex mu_;
  Meta meta_ GUARDED_BY(mu_);
  int open_txs_ GUARDED_BY(mu_) = 0;  // write transactions
  uint64_t free_pages_ GUARDED_BY(mu_) = 0;  // free and pending, as of the last commit
  bool closed_ GUARDED_BY(mu_) = true;
  // The current read-only mapping; older ones stay mapped until Close so
  // that readers holding them are never disturbed.
  char* map_ GUARDED_BY(mu_) = nullptr;
  uint64_t map_size_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<char*, uint64_t>> old_maps_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::store
