// Nodes: the pages a write transaction changes, and the commit-time
// rebalancing and splitting of them.

#include <algorithm>
#include <cstring>

#include "store/internal.h"

namespace tarnwick::store {
namespace {

// Fraction of a page a split fills before starting the next page; a node
// that only grew past its last key fills whole pages (the next keys will
// most likely land after it too).
constexpr double kFillPercent = 0.5;
// Chosen in Split when the only growth was past the last key.
constexpr double kAppendFillPercent = 1.0;
// Nodes smaller than page_size / kMergeDivisor are merged with a sibling.
constexpr size_t kMergeDivisor = 4;

// The minimum is 1 key for a leaf and 2 for a branch. It both triggers merges in Rebalance and
// bounds each part in Split.
size_t MinKeys(bool is_leaf) { return is_leaf ? 1 : 2; }

// Buffers kept for reuse: 4 MiB of each kind (at 4 KiB pages).
constexpr size_t kKeepPages = 1024;
constexpr size_t kKeepBlocks = 64;

}  // namespace

// Reuses the most recently given buffer, under the lock. When none is kept, a new one of size_
// bytes is allocated outside the lock. Reused contents are not cleared.
std::unique_ptr<char[]> BufferPool::Take() {
  {
    MutexLock l(mu_);
    if (!free_.empty()) {
      std::unique_ptr<char[]> buf = std::move(free_.back());
      free_.pop_back();
      return buf;
    }
  }
  return std::unique_ptr<char[]>(new char[size_]);
}

// Keeps at most keep_ buffers. A buffer beyond that is freed when its unique_ptr goes out of
// scope.
void BufferPool::Give(std::unique_ptr<char[]> buf) {
  MutexLock l(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(buf));
}

WritePools::WritePools(size_t page_size, size_t block_size)
    : pages(page_size, kKeepPages), blocks(block_size, kKeepBlocks) {}

Arena::~Arena() {
  if (pool_ == nullptr) return;
  for (auto& b : blocks_) pool_->Give(std::move(b));
}

// A request over a quarter block gets its own allocation. Smaller ones are bump-allocated from the
// current block. When too few bytes remain, a new block starts and the old tail stays unused: with
// left_ = 100 and n = 200, those 100 bytes are abandoned.
char* Arena::Allocate(size_t n) {
  if (n > kBlockSize / 4) {
    large_.emplace_back(new char[n]);
    return large_.back().get();
  }
  if (n > left_) {
    blocks_.push_back(pool_ != nullptr ? pool_->Take()
                                       : std::unique_ptr<char[]>(new char[kBlockSize]));
    cur_ = blocks_.back().get();
    left_ = kBlockSize;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

// An empty string is returned without allocating. Non-empty views stay valid as long as the arena.
std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return std::string_view("", 0);
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

// An invalid page reads as an empty leaf. key_ becomes the first key, or stays unchanged when the
// page is empty.
void Node::Read(const PageView& page, uint64_t pgid) {
  pgid_ = pgid;
  is_leaf_ = !page.valid() || page.IsLeaf();
  inodes_.resize(page.count);
  for (int i = 0; i < page.count; i++) {
    Inode& in = inodes_[i];
    in.key = page.Key(i);
    if (is_leaf_) {
      in.flags = page.LeafFlags(i);
      in.value = page.Value(i);
    } else {
      in.pgid = page.Child(i);
    }
  }
  if (!inodes_.empty()) key_ = inodes_[0].key;
}

// The size equals the bytes Write lays out: header, 16 bytes per element, then the key and value
// bytes. For example, two elements with 3-byte keys and 10-byte values give 16 + 32 + 26 = 74.
size_t Node::Size() const {
  size_t n = kPageHeaderSize + inodes_.size() * kElementSize;
  for (const Inode& in : inodes_) n += in.key.size() + in.value.size();
  return n;
}

// The flags go at offset 8, the count at 10 and the overflow count at 12. Each element stores its
// data position relative to itself, as PageView reads it. With two elements, the first sits at 16
// and its data at 48, so pos = 32.
void Node::Write(char* p, uint32_t overflow) const {
  Store16(p + 8, is_leaf_ ? kLeafPageFlag : kBranchPageFlag);
  Store16(p + 10, static_cast<uint16_t>(inodes_.size()));
  Store32(p + 12, overflow);
  char* elem = p + kPageHeaderSize;
  char* data = elem + inodes_.size() * kElementSize;
  for (const Inode& in : inodes_) {
    uint32_t pos = static_cast<uint32_t>(data - elem);
    if (is_leaf_) {
      Store32(elem, in.flags);
      Store32(elem + 4, pos);
      Store32(elem + 8, static_cast<uint32_t>(in.key.size()));
      Store32(elem + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(elem, pos);
      Store32(elem + 4, static_cast<uint32_t>(in.key.size()));
      Store64(elem + 8, in.pgid);
    }
    if (!in.key.empty()) std::memcpy(data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) std::memcpy(data, in.value.data(), in.value.size());
    data += in.value.size();
    elem += kElementSize;
  }
}

// Orders keys as std::string_view does, which is also the order CompareKeys gives page lookups.
size_t Node::LowerBound(std::string_view key) const {
  auto it = std::lower_bound(inodes_.begin(), inodes_.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  return static_cast<size_t>(it - inodes_.begin());
}

// The slot is found by old_key, so a parent can replace a child's separator with a new key.
// appended_ marks a growth past the end and inserted_inside_ a growth in the middle; Split uses
// both to choose its fill. An exact match is overwritten in place.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t pgid, uint32_t flags) {
  size_t i = LowerBound(old_key);
  if (i == inodes_.size()) {
    inodes_.emplace_back();
    appended_ = true;
  } else if (inodes_[i].key != old_key) {
    inodes_.insert(inodes_.begin() + static_cast<ptrdiff_t>(i), Inode{});
    inserted_inside_ = true;
  }
  Inode& in = inodes_[i];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = pgid;
}

// An absent key does nothing. A removal marks the node for Rebalance.
void Node::Del(std::string_view key) {
  size_t i = LowerBound(key);
  if (i == inodes_.size() || inodes_[i].key != key) return;
  inodes_.erase(inodes_.begin() + static_cast<ptrdiff_t>(i));
  unbalanced_ = true;
}

// Resetting key_ to the parent's separator lets ChildIndex and a later Del find the child even
// after its first key changed.
Node* Node::ChildAt(size_t i) {
  Node* child = bucket_->NodeFor(inodes_[i].pgid, this);
  // The parent's key is the authority for finding the child again.
  child->key_ = inodes_[i].key;
  return child;
}

size_t Node::ChildIndex(const Node* child) const { return LowerBound(child->key_); }

void Node::RemoveChild(const Node* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent_ != nullptr) n = n->parent_;
  return n;
}

// Zeroing pgid_ makes a second call harmless. Zero also means "no page yet", which Spill relies on
// to find a new root.
void Node::Free() {
  if (pgid_ != 0) {
    bucket_->tx_->FreePage(pgid_);
    pgid_ = 0;
  }
}

// The flag is cleared first, so each Del causes at most one pass. A node survives if it is above a
// quarter page and has more than the minimum keys. With 4096-byte pages, a 1100-byte leaf with 3
// keys stays, while a 900-byte leaf is merged.
void Node::Rebalance() {
  if (!unbalanced_ || dead_) return;
  unbalanced_ = false;
  size_t page_size = bucket_->tx_->page_size_;
  if (Size() > page_size / kMergeDivisor && inodes_.size() > MinKeys(is_leaf_)) return;

  // The root is never merged. It may stay small or empty, and only a single-child branch root
  // collapses.
  if (parent_ == nullptr) {
    // A root branch with a single child is replaced by that child.
    if (!is_leaf_ && inodes_.size() == 1) {
      Node* child = bucket_->NodeFor(inodes_[0].pgid, this);
      is_leaf_ = child->is_leaf_;
      inodes_ = child->inodes_;
      children_ = child->children_;
      if (!is_leaf_) {
        for (const Inode& in : inodes_) {
          auto it = bucket_->nodes_.find(in.pgid);
          if (it != bucket_->nodes_.end()) it->second->parent_ = this;
        }
      }
      child->parent_ = nullptr;
      bucket_->ForgetNode(child);
      child->Free();
    }
    return;
  }

  // An empty node is unlinked through its key_. The parent lost an entry, so it is rebalanced too.
  if (inodes_.empty()) {
    parent_->Del(key_);
    parent_->RemoveChild(this);
    bucket_->ForgetNode(this);
    Free();
    parent_->Rebalance();
    return;
  }

  // Merge with a sibling: the next one for the first child, else the previous.
  size_t idx = parent_->ChildIndex(this);
  if (parent_->inodes_.size() < 2) return;  // nothing to merge with
  // The first child absorbs its next sibling; any other node moves into its previous sibling.
  // `from` always lies right of `into`, so appending keeps key order. A merged node larger than a
  // page is split again in Spill.
  bool use_next = idx == 0;
  Node* target = use_next ? parent_->ChildAt(idx + 1) : parent_->ChildAt(idx - 1);
  Node* from = use_next ? target : this;  // its elements move
  Node* into = use_next ? this : target;
  // Loaded grandchildren are re-parented so that Spill reaches them under `into`.
  if (!from->is_leaf_) {
    for (const Inode& in : from->inodes_) {
      auto it = bucket_->nodes_.find(in.pgid);
      if (it == bucket_->nodes_.end()) continue;
      Node* child = it->second;
      if (child->parent_ != nullptr) child->parent_->RemoveChild(child);
      child->parent_ = into;
      into->children_.push_back(child);
    }
  }
  into->inodes_.insert(into->inodes_.end(), from->inodes_.begin(), from->inodes_.end());
  parent_->Del(from->key_);
  parent_->RemoveChild(from);
  bucket_->ForgetNode(from);
  from->Free();
  parent_->Rebalance();
}

// This node keeps the first part and new siblings get the rest. Cutting stops once the remainder
// fits a page or holds at most 2 × min_keys elements. The last min_keys elements are never taken
// into an earlier part. Example with a 4096-byte page and fill 0.5 (threshold 2048): ten 500-byte
// leaf elements make 5016 bytes. Elements 0–3 reach 2016 bytes and element 4 would pass 2048, so
// the cut is at 4. The remaining 3016 bytes fit, so this node keeps 0–3 and one new node gets 4–9.
std::vector<Node*> Node::Split(size_t page_size) {
  std::vector<Node*> parts{this};
  const size_t min_keys = MinKeys(is_leaf_);
  const size_t n = inodes_.size();
  auto elsize = [&](size_t i) {
    return kElementSize + inodes_[i].key.size() + inodes_[i].value.size();
  };
  size_t rest = Size() - kPageHeaderSize;  // element bytes from `start` on
  const double fill = appended_ && !inserted_inside_ ? kAppendFillPercent : kFillPercent;
  const size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * fill);
  // Cut points, found in one pass: each part takes elements up to the fill
  // threshold (at least min_keys), until the remainder fits one page.
  std::vector<size_t> cuts;
  size_t start = 0;
  while (n - start > min_keys * 2 && kPageHeaderSize + rest > page_size) {
    size_t sz = kPageHeaderSize;
    size_t idx = start;
    for (size_t i = start; i < n - min_keys; i++) {
      idx = i;
      if (i - start >= min_keys && sz + elsize(i) > threshold) break;
      sz += elsize(i);
    }
    // Keeps every part at least min_keys long.
    if (idx - start < min_keys) idx = start + min_keys;
    for (size_t i = start; i < idx; i++) rest -= elsize(i);
    cuts.push_back(idx);
    start = idx;
  }
  if (cuts.empty()) return parts;

  TxImpl* tx = bucket_->tx_;
  // Splitting a root creates a branch parent with pgid 0. Spill detects that zero and writes the
  // parent afterwards.
  if (parent_ == nullptr) {
    parent_ = tx->NewNode(bucket_, /*is_leaf=*/false, nullptr);
    parent_->children_.push_back(this);
  }
  for (size_t c = 0; c < cuts.size(); c++) {
    size_t end = c + 1 < cuts.size() ? cuts[c + 1] : n;
    Node* next = tx->NewNode(bucket_, is_leaf_, parent_);
    parent_->children_.push_back(next);
    next->inodes_.assign(inodes_.begin() + static_cast<ptrdiff_t>(cuts[c]),
                         inodes_.begin() + static_cast<ptrdiff_t>(end));
    parts.push_back(next);
  }
  // Truncation comes only after the tails were copied into the new nodes.
  inodes_.resize(cuts[0]);
  return parts;
}

// Children are written first, so their new page ids reach this node's elements before it is
// written. spilled_ stops a second write of a node that appears twice.
Status Node::Spill() {
  if (spilled_) return Status::OK();
  TxImpl* tx = bucket_->tx_;
  size_t page_size = tx->page_size_;

  auto first_key = [](const Node* n) {
    return n->inodes_.empty() ? std::string_view() : n->inodes_.front().key;
  };
  std::sort(children_.begin(), children_.end(),
            [&](const Node* a, const Node* b) { return first_key(a) < first_key(b); });
  // Children may append split siblings to children_ while we iterate.
  for (size_t i = 0; i < children_.size(); i++) {
    RETURN_IF_ERROR(children_[i]->Spill());
  }
  children_.clear();

  std::vector<Node*> parts = Split(page_size);

  // Each part frees its old page and takes ceil(size / page_size) contiguous pages. A 5000-byte
  // node on 1024-byte pages gets 5 pages, 4 of them overflow.
  for (Node* n : parts) {
    n->Free();
    size_t size = n->Size();
    uint64_t count = (size + page_size - 1) / page_size;
    ASSIGN_OR_RETURN(auto page, tx->Allocate(count, size));
    n->pgid_ = page.first;
    n->Write(page.second, static_cast<uint32_t>(count - 1));
    n->spilled_ = true;
    if (n->parent_ != nullptr && !n->inodes_.empty()) {
      // A split-off node has an empty key_, so it is inserted under its own first key. Other nodes
      // replace their old entry in the parent.
      std::string_view key = n->key_.empty() ? n->inodes_.front().key : n->key_;
      n->parent_->Put(key, n->inodes_.front().key, {}, n->pgid_, 0);
      n->key_ = n->inodes_.front().key;
    }
  }

  // A split of the root created a new parent: write it too.
  if (parent_ != nullptr && parent_->pgid_ == 0) {
    children_.clear();
    return parent_->Spill();
  }
  return Status::OK();
}

}  // namespace tarnwick::store
