// Buckets: key/value access, nested buckets, sequences, and the per-bucket
// commit steps (rebalance, inline decision, spill).

#include <algorithm>
#include <cstring>

#include "store/internal.h"

namespace tarnwick::store {

// A stored root of 0 marks an inline bucket, whose single leaf page image is kept in inline_page_.
// nesting_ counts how deep this bucket sits, and OpenChild gives each child one more.
BucketImpl::BucketImpl(TxImpl* tx, const BucketHeader& header, int nesting)
    : tx_(tx),
      root_(header.root),
      sequence_(header.sequence),
      inline_page_(header.inline_page),
      nesting_(nesting) {}

bool BucketImpl::Writable() const { return tx_->writable_; }

Status BucketImpl::CheckWritable() const {
  RETURN_IF_ERROR(tx_->CheckOpen());
  if (!tx_->writable_) return Status::Error(kErrTxNotWritable);
  return Status::OK();
}

// Resolves pgid to the Node this transaction has materialised, or else to a read-only view of the
// snapshot page. For an inline bucket only pgid 0 is meaningful: it maps to the root node or the
// inline image. Any other id yields an empty ElemRef.
ElemRef BucketImpl::PageNode(uint64_t pgid) {
  ElemRef r{};
  if (root_ == 0) {
    if (pgid != 0) return r;  // an inline bucket has no other pages
    if (root_node_ != nullptr) {
      r.node = root_node_;
    } else {
      r.page = PageView::Make(inline_page_.data(), inline_page_.size());
    }
    return r;
  }
  // Skips the hash lookup entirely while no page of this bucket has been materialised.
  if (!nodes_.empty()) {
    auto it = nodes_.find(pgid);
    if (it != nodes_.end()) {
      r.node = it->second;
      return r;
    }
  }
  r.page = tx_->Page(pgid);
  return r;
}

// Materialises page pgid as a mutable Node and caches it in nodes_, so repeated calls return the
// same Node. A null parent makes it the bucket's root node. Otherwise it is appended to the
// parent's children.
Node* BucketImpl::NodeFor(uint64_t pgid, Node* parent) {
  auto it = nodes_.find(pgid);
  if (it != nodes_.end()) return it->second;
  Node* n = tx_->NewNode(this, true, parent);
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children_.push_back(n);
  }
  // An inline bucket reads its node from the inline image instead of the mapped file.
  PageView page = root_ == 0 ? PageView::Make(inline_page_.data(), inline_page_.size())
                             : tx_->Page(pgid);
  n->Read(page, pgid);
  nodes_[pgid] = n;
  return n;
}

// Erases the cache entry only if it still points at n, since another node may now hold that page
// id. The node is marked dead in either case.
void BucketImpl::ForgetNode(Node* n) {
  auto it = nodes_.find(n->pgid_);
  if (it != nodes_.end() && it->second == n) nodes_.erase(it);
  n->dead_ = true;
}

// Returns nullopt when the transaction is closed, when the key is absent, or when the key names a
// nested bucket.
std::optional<std::string_view> BucketImpl::Get(std::string_view key) {
  if (!tx_->IsOpen()) return std::nullopt;
  CursorImpl c(this);
  c.SeekLeaf(key);
  std::string_view k, v;
  uint32_t flags;
  // The cursor can stop on a neighbouring key, so exact equality is checked before anything is
  // returned.
  if (!c.Current(&k, &v, &flags) || k != key || (flags & kBucketLeafFlag)) return std::nullopt;
  return v;
}

// Gives the same results as calling Get once per key. Keys are processed in batches of 32 that
// descend the tree in lockstep, one level per round. The prefetch issued for one key's next page
// then overlaps with the searches of the other keys.
void BucketImpl::GetMany(const std::string_view* keys, size_t n,
                         std::optional<std::string_view>* values) {
  // Only a tree that lies wholly in the snapshot is searched side by side;
  // inline buckets and trees this transaction changed go key by key.
  if (!tx_->IsOpen() || root_ == 0 || root_node_ != nullptr || !nodes_.empty()) {
    for (size_t i = 0; i < n; i++) values[i] = Get(keys[i]);
    return;
  }
  constexpr size_t kBatch = 32;
  // Lines of a value prefetched for the caller's copy, at most.
  constexpr size_t kValueLines = 16;
  constexpr size_t kLine = 64;
  const char* map = tx_->map_;
  // high is the snapshot's high-water page id. Only child ids below it are turned into map
  // addresses for prefetching.
  const uint64_t high = tx_->meta_.pgid;
  const size_t page_size = tx_->page_size_;
  for (size_t base = 0; base < n; base += kBatch) {
    // The last batch may be short. For example, n = 70 gives batches of 32, 32 and 6 keys.
    const size_t m = std::min(kBatch, n - base);
    uint64_t pgid[kBatch];
    size_t active[kBatch];  // indexes (from base) of keys still descending
    size_t live = m;
    // Each result starts as nullopt. Keys that drop out of the search (absent, a nested bucket, or
    // cut off by depth) therefore report not found.
    for (size_t i = 0; i < m; i++) {
      pgid[i] = root_;
      active[i] = i;
      values[base + i] = std::nullopt;
    }
    // One level of every search per round; a key's next page is prefetched
    // while the other keys are searched. Paths deeper than kMaxDepth + 1
    // pages are cut off, as in Get.
    for (int depth = 0; depth <= kMaxDepth && live > 0; depth++) {
      size_t kept = 0;
      // Keys still descending are compacted in place to the front of active, with kept trailing a.
      for (size_t a = 0; a < live; a++) {
        size_t i = active[a];
        std::string_view key = keys[base + i];
        PageView page = tx_->Page(pgid[i]);
        bool exact;
        int lo = page.LowerBound(key, &exact);
        if (page.IsLeaf()) {
          // A leaf without an exact match means the key is absent.
          if (!exact) continue;
          std::string_view k, v;
          uint32_t flags;
          page.LeafElem(lo, &k, &v, &flags);
          if (flags & kBucketLeafFlag) continue;
          // Prefetches at most 16 lines (1024 bytes) of the value. A 200-byte value gets lines at
          // offsets 0, 64, 128 and 192.
          for (size_t off = 0; off < v.size() && off < kValueLines * kLine; off += kLine) {
            __builtin_prefetch(v.data() + off);
          }
          values[base + i] = v;
          continue;
        }
        if (page.count == 0) continue;  // invalid or corrupt: an empty branch
        // On a branch without an exact match, the child before lo is taken, or child 0 when lo is
        // 0. For example, with separators "b", "f", "m" and key "g", lo is 2, so child 1 is
        // followed.
        if (!exact) lo = lo > 0 ? lo - 1 : 0;
        pgid[i] = page.Child(lo);
        if (pgid[i] < high) {
          // The page address is the page id times the page size within the mapping. The first two
          // 64-byte lines of that page are prefetched.
          const char* p = map + pgid[i] * page_size;
          __builtin_prefetch(p);
          __builtin_prefetch(p + kLine);
        }
        active[kept++] = i;
      }
      live = kept;
    }
  }
}

// Rejects an empty key, an oversize key or value, and a key that already holds a nested bucket. An
// existing plain value under the same key is replaced.
Status BucketImpl::Put(std::string_view key, std::string_view value) {
  RETURN_IF_ERROR(CheckWritable());
  if (key.empty()) return Status::Error(kErrKeyRequired);
  if (key.size() > kMaxKeySize) return Status::Error(kErrKeyTooLarge);
  if (value.size() > kMaxValueSize) return Status::Error(kErrValueTooLarge);
  CursorImpl c(this);
  c.SeekLeaf(key);
  std::string_view k, v;
  uint32_t flags;
  if (c.Current(&k, &v, &flags) && k == key && (flags & kBucketLeafFlag)) {
    return Status::Error(kErrIncompatibleValue);
  }
  Node* leaf = c.LeafNode();
  if (leaf == nullptr) return Status::Error(kErrInvalid);
  std::string_view kc = tx_->arena_.Copy(key);
  // The last argument is the element flags: 0 for a plain value, kBucketLeafFlag for bucket
  // entries as in CreateBucket.
  leaf->Put(kc, kc, tx_->arena_.Copy(value), 0, 0);
  return Status::OK();
}

// Deleting an absent key succeeds. A key holding a nested bucket must be removed through
// DeleteBucket instead.
Status BucketImpl::Delete(std::string_view key) {
  RETURN_IF_ERROR(CheckWritable());
  CursorImpl c(this);
  c.SeekLeaf(key);
  std::string_view k, v;
  uint32_t flags;
  if (!c.Current(&k, &v, &flags) || k != key) return Status::OK();
  if (flags & kBucketLeafFlag) return Status::Error(kErrIncompatibleValue);
  Node* leaf = c.LeafNode();
  if (leaf == nullptr) return Status::Error(kErrInvalid);
  leaf->Del(key);
  return Status::OK();
}

Status BucketImpl::SetSequence(uint64_t value) {
  RETURN_IF_ERROR(CheckWritable());
  // Materialise the root so that the bucket is written on commit.
  if (root_node_ == nullptr) NodeFor(root_, nullptr);
  sequence_ = value;
  return Status::OK();
}

// The sequence is incremented before it is returned, so a bucket at 0 hands out 1 first. At
// UINT64_MAX it wraps to 0. The root is materialised as in SetSequence so that the change is
// written.
Result<uint64_t> BucketImpl::NextSequence() {
  RETURN_IF_ERROR(CheckWritable());
  if (root_node_ == nullptr) NodeFor(root_, nullptr);
  return ++sequence_;
}

// Only writable transactions cache the child in buckets_, which is what Rebalance and Spill walk.
// A read-only transaction gets a new BucketImpl on every GetBucket call.
Result<BucketImpl*> BucketImpl::OpenChild(std::string_view name, std::string_view value) {
  BucketHeader h;
  if (!BucketHeader::Decode(value, &h)) return Status::Error(kErrInvalid);
  BucketImpl* child = tx_->NewBucket(h, nesting_ + 1);
  if (tx_->writable_) buckets_.emplace(std::string(name), child);
  return child;
}

Bucket* BucketImpl::GetBucket(std::string_view name) {
  if (!tx_->IsOpen()) return nullptr;
  // Checking the cache first returns the handle holding this transaction's edits, rather than one
  // rebuilt from the stored header.
  if (tx_->writable_) {
    auto it = buckets_.find(name);
    if (it != buckets_.end()) return it->second;
  }
  CursorImpl c(this);
  c.SeekLeaf(name);
  std::string_view k, v;
  uint32_t flags;
  if (!c.Current(&k, &v, &flags) || k != name || !(flags & kBucketLeafFlag)) return nullptr;
  auto child = OpenChild(name, v);
  return child.ok() ? *child : nullptr;
}

Result<Bucket*> BucketImpl::CreateBucket(std::string_view name) {
  RETURN_IF_ERROR(CheckWritable());
  if (name.empty()) return Status::Error(kErrBucketNameRequired);
  if (name.size() > kMaxKeySize) return Status::Error(kErrKeyTooLarge);
  CursorImpl c(this);
  c.SeekLeaf(name);
  std::string_view k, v;
  uint32_t flags;
  if (c.Current(&k, &v, &flags) && k == name) {
    return Status::Error((flags & kBucketLeafFlag) ? kErrBucketExists : kErrIncompatibleValue);
  }
  // A new bucket starts inline and empty: header, then an empty leaf page.
  char* value = tx_->arena_.Allocate(kBucketHeaderSize + kPageHeaderSize);
  std::memset(value, 0, kBucketHeaderSize + kPageHeaderSize);
  // Byte 8 of the page header holds the page flags, the same offset the checker reads. The zeroed
  // root in the bucket header marks the new bucket as inline.
  Store16(value + kBucketHeaderSize + 8, kLeafPageFlag);
  Node* leaf = c.LeafNode();
  if (leaf == nullptr) return Status::Error(kErrInvalid);
  std::string_view kc = tx_->arena_.Copy(name);
  leaf->Put(kc, kc, std::string_view(value, kBucketHeaderSize + kPageHeaderSize), 0,
            kBucketLeafFlag);
  // The bucket is looked up again so it is opened through OpenChild and cached like any other
  // child.
  Bucket* b = GetBucket(name);
  if (b == nullptr) return Status::Error(kErrInvalid);
  return b;
}

Result<Bucket*> BucketImpl::CreateBucketIfNotExists(std::string_view name) {
  RETURN_IF_ERROR(CheckWritable());
  if (name.empty()) return Status::Error(kErrBucketNameRequired);
  // GetBucket also returns null when the name holds a plain value. CreateBucket then reports
  // kErrIncompatibleValue.
  if (Bucket* b = GetBucket(name)) return b;
  return CreateBucket(name);
}

Status BucketImpl::DeleteBucket(std::string_view name) {
  RETURN_IF_ERROR(CheckWritable());
  if (name.empty()) return Status::Error(kErrBucketNameRequired);
  {
    CursorImpl c(this);
    c.SeekLeaf(name);
    std::string_view k, v;
    uint32_t flags;
    if (!c.Current(&k, &v, &flags) || k != name) return Status::Error(kErrBucketNotFound);
    if (!(flags & kBucketLeafFlag)) return Status::Error(kErrIncompatibleValue);
  }
  auto* child = static_cast<BucketImpl*>(GetBucket(name));
  if (child == nullptr) return Status::Error(kErrInvalid);

  // Nested buckets first, so that their pages are freed too.
  std::vector<std::string> nested;
  {
    CursorImpl c(child);
    // Names are collected first and deleted afterwards, so this cursor never walks a tree while it
    // is being changed.
    for (auto item = c.First(); item; item = c.Next()) {
      if (item->is_bucket) nested.emplace_back(item->key);
    }
  }
  for (const std::string& n : nested) RETURN_IF_ERROR(child->DeleteBucket(n));

  // The cached handle and the child's materialised nodes are dropped before FreeAll. PageNode then
  // resolves stored pages, and each one goes to tx_->FreePage.
  auto it = buckets_.find(name);
  if (it != buckets_.end()) buckets_.erase(it);
  child->nodes_.clear();
  child->root_node_ = nullptr;
  child->FreeAll();

  CursorImpl c(this);
  c.SeekLeaf(name);
  Node* leaf = c.LeafNode();
  if (leaf == nullptr) return Status::Error(kErrInvalid);
  leaf->Del(name);
  return Status::OK();
}

Cursor* BucketImpl::NewCursor() { return tx_->AddCursor(this); }

// Visits pgid first and then its children, depth first. Materialised nodes are used where present
// and snapshot pages otherwise. Paths deeper than kMaxDepth levels are cut off without any error.
template <typename Fn>
void BucketImpl::ForEachPageNode(uint64_t pgid, int depth, Fn&& fn) {
  if (depth > kMaxDepth) return;
  ElemRef r = PageNode(pgid);
  fn(r, pgid);
  if (r.IsLeaf()) return;
  int n = r.Count();
  for (int i = 0; i < n; i++) {
    uint64_t child = r.node != nullptr ? r.node->inodes_[i].pgid : r.page.Child(i);
    ForEachPageNode(child, depth + 1, fn);
  }
}

// Inline buckets own no pages, so FreeAll returns at once for them. Otherwise it frees every page
// of the tree and leaves root_ at 0.
void BucketImpl::FreeAll() {
  if (root_ == 0) return;
  ForEachPageNode(root_, 0, [this](ElemRef& r, uint64_t pgid) {
    if (r.node != nullptr) {
      r.node->Free();
    } else if (r.page.valid()) {
      tx_->FreePage(pgid);
    }
  });
  root_ = 0;
}

void BucketImpl::Rebalance() {
  // Pointers are copied out first so the loop never iterates nodes_ while it may be changing.
  std::vector<Node*> nodes;
  nodes.reserve(nodes_.size());
  for (auto& [pgid, n] : nodes_) nodes.push_back(n);
  for (Node* n : nodes) n->Rebalance();
  for (auto& [name, child] : buckets_) child->Rebalance();
}

// Inline storage needs a materialised leaf root with no nested buckets, and a page of at most a
// quarter page size. For example, with 4096-byte pages the limit is 1024 bytes, counting the page
// header plus each element's fixed size, key and value.
bool BucketImpl::Inlineable() const {
  if (root_node_ == nullptr || !root_node_->is_leaf_) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : root_node_->inodes_) {
    if (in.flags & kBucketLeafFlag) return false;
    size += kElementSize + in.key.size() + in.value.size();
    if (size > tx_->page_size_ / 4) return false;
  }
  return true;
}

// Builds the bucket's stored value: the root id at byte 0 and the sequence at byte 8. When inline,
// the root is 0 and root_node_, which must exist, is written after the header as page 0.
std::string_view BucketImpl::EncodeValue(bool with_inline_page) {
  size_t size = kBucketHeaderSize + (with_inline_page ? root_node_->Size() : 0);
  char* p = tx_->arena_.Allocate(size);
  std::memset(p, 0, size);
  Store64(p, with_inline_page ? 0 : root_);
  Store64(p + 8, sequence_);
  if (with_inline_page) root_node_->Write(p + kBucketHeaderSize, 0);
  return std::string_view(p, size);
}

// Children are spilled first, so their new root ids or inline images are stored in this bucket's
// leaves before this bucket's own nodes are written.
Status BucketImpl::Spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->Inlineable()) {
      // An inline child returns its pages, since its contents now live in this bucket's leaf
      // value.
      child->FreeAll();
      value = child->EncodeValue(true);
    } else {
      RETURN_IF_ERROR(child->Spill());
      value = child->EncodeValue(false);
    }
    // A child without a materialised root was not changed, so its stored value is left as it is.
    if (child->root_node_ == nullptr) continue;  // unchanged
    CursorImpl c(this);
    c.SeekLeaf(name);
    std::string_view k, v;
    uint32_t flags;
    if (!c.Current(&k, &v, &flags) || k != name || !(flags & kBucketLeafFlag)) {
      return Status::Error(kErrInvalid);
    }
    Node* leaf = c.LeafNode();
    if (leaf == nullptr) return Status::Error(kErrInvalid);
    leaf->Put(name, name, value, 0, kBucketLeafFlag);
  }
  if (root_node_ == nullptr) return Status::OK();
  // After Node::Spill, Root() is taken as the new root and its page id becomes root_.
  RETURN_IF_ERROR(root_node_->Spill());
  root_node_ = root_node_->Root();
  root_ = root_node_->pgid_;
  return Status::OK();
}

}  // namespace tarnwick::store
