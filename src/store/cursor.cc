// Cursors: a path of (page or node, index) pairs from a bucket's root to a
// leaf, stepped through the path to neighbouring leaves.

#include "store/internal.h"

namespace tarnwick::store {

void CursorImpl::Reset() {
  depth_ = 0;
  after_delete_ = false;
}

bool CursorImpl::Push(uint64_t pgid) {
  if (depth_ > kMaxDepth) return false;
  ElemRef ref = bucket_->PageNode(pgid);
  ref.index = 0;
  stack_[depth_++] = ref;
  return true;
}

// Child page id of the element at the top of the stack (a branch).
static uint64_t ChildOf(const ElemRef& ref) {
  if (ref.node != nullptr) return ref.node->inodes_[ref.index].pgid;
  return ref.page.Child(ref.index);
}

void CursorImpl::Search(std::string_view key, uint64_t pgid) {
  for (;;) {
    if (!Push(pgid)) return;
    ElemRef& ref = stack_[depth_ - 1];
    int n = ref.Count();
    // First element whose key is >= key.
    bool exact;
    int lo;
    if (ref.node == nullptr) {
      lo = ref.page.LowerBound(key, &exact);
    } else {
      lo = static_cast<int>(ref.node->LowerBound(key));
      exact = lo < n && ref.node->inodes_[lo].key == key;
    }
    if (ref.IsLeaf()) {
      ref.index = lo;
      return;
    }
    if (n == 0) return;  // corrupt: an empty branch
    // Branch: the last element whose key is <= key (the first when all are greater).
    if (!exact) lo = lo > 0 ? lo - 1 : 0;
    ref.index = lo;
    pgid = ChildOf(ref);
  }
}

void CursorImpl::SeekLeaf(std::string_view key) {
  Reset();
  Search(key, bucket_->root_);
}

void CursorImpl::DescendFirst() {
  for (;;) {
    ElemRef& ref = stack_[depth_ - 1];
    if (ref.IsLeaf() || ref.Count() == 0) return;
    if (!Push(ChildOf(ref))) return;
    stack_[depth_ - 1].index = 0;
  }
}

void CursorImpl::DescendLast() {
  for (;;) {
    ElemRef& ref = stack_[depth_ - 1];
    if (ref.IsLeaf()) {
      ref.index = ref.Count() - 1;  // -1 for an empty leaf
      return;
    }
    if (ref.Count() == 0) return;  // corrupt: an empty branch
    ref.index = ref.Count() - 1;
    if (!Push(ChildOf(ref))) return;
    stack_[depth_ - 1].index = stack_[depth_ - 1].Count() - 1;
  }
}

bool CursorImpl::StepNext() {
  for (;;) {
    // Pop every level that is at its last element.
    int i = depth_ - 1;
    for (; i >= 0; i--) {
      if (stack_[i].index < stack_[i].Count() - 1) break;
    }
    if (i < 0) {
      // Past the end: leave the leaf index one past its last element.
      if (depth_ > 0) stack_[depth_ - 1].index = stack_[depth_ - 1].Count();
      return false;
    }
    stack_[i].index++;
    depth_ = i + 1;
    DescendFirst();
    const ElemRef& top = stack_[depth_ - 1];
    if (top.IsLeaf() && top.Count() > 0) return true;
    if (!top.IsLeaf()) return false;  // corrupt tree
    // An empty leaf: keep going.
  }
}

bool CursorImpl::StepPrev() {
  for (;;) {
    int i = depth_ - 1;
    for (; i >= 0; i--) {
      if (stack_[i].index > 0) break;
    }
    if (i < 0) {
      if (depth_ > 0) stack_[depth_ - 1].index = -1;
      return false;
    }
    stack_[i].index--;
    depth_ = i + 1;
    if (!stack_[i].IsLeaf()) {
      if (!Push(ChildOf(stack_[i]))) return false;
      DescendLast();
    }
    const ElemRef& top = stack_[depth_ - 1];
    if (top.IsLeaf() && top.Count() > 0 && top.index >= 0) return true;
    if (!top.IsLeaf()) return false;
  }
}

bool CursorImpl::Current(std::string_view* key, std::string_view* value, uint32_t* flags) const {
  if (depth_ == 0) return false;
  const ElemRef& ref = stack_[depth_ - 1];
  if (!ref.IsLeaf() || ref.index < 0 || ref.index >= ref.Count()) return false;
  if (ref.node != nullptr) {
    const Inode& in = ref.node->inodes_[ref.index];
    *key = in.key;
    *value = in.value;
    *flags = in.flags;
  } else {
    ref.page.LeafElem(ref.index, key, value, flags);
  }
  return true;
}

std::optional<Item> CursorImpl::ItemHere() const {
  std::string_view k, v;
  uint32_t flags;
  if (!Current(&k, &v, &flags)) return std::nullopt;
  Item item;
  item.key = k;
  item.is_bucket = (flags & kBucketLeafFlag) != 0;
  if (!item.is_bucket) item.value = v;
  return item;
}

std::optional<Item> CursorImpl::First() {
  if (!bucket_->tx_->IsOpen()) return std::nullopt;
  Reset();
  if (!Push(bucket_->root_)) return std::nullopt;
  DescendFirst();
  const ElemRef& top = stack_[depth_ - 1];
  if (top.IsLeaf() && top.Count() == 0 && !StepNext()) return std::nullopt;
  return ItemHere();
}

std::optional<Item> CursorImpl::Last() {
  if (!bucket_->tx_->IsOpen()) return std::nullopt;
  Reset();
  if (!Push(bucket_->root_)) return std::nullopt;
  DescendLast();
  const ElemRef& top = stack_[depth_ - 1];
  if (top.IsLeaf() && top.Count() == 0 && !StepPrev()) return std::nullopt;
  return ItemHere();
}

std::optional<Item> CursorImpl::Seek(std::string_view key) {
  if (!bucket_->tx_->IsOpen()) return std::nullopt;
  SeekLeaf(key);
  if (depth_ == 0) return std::nullopt;
  const ElemRef& top = stack_[depth_ - 1];
  if (top.index >= top.Count() && !StepNext()) return std::nullopt;
  return ItemHere();
}

std::optional<Item> CursorImpl::Next() {
  if (!bucket_->tx_->IsOpen() || depth_ == 0) return std::nullopt;
  if (after_delete_) {
    // Deleting shifted the following element into the current slot.
    after_delete_ = false;
    const ElemRef& top = stack_[depth_ - 1];
    if (top.index < top.Count()) return ItemHere();
  }
  if (!StepNext()) return std::nullopt;
  return ItemHere();
}

std::optional<Item> CursorImpl::Prev() {
  if (!bucket_->tx_->IsOpen() || depth_ == 0) return std::nullopt;
  after_delete_ = false;
  ElemRef& top = stack_[depth_ - 1];
  if (top.index > top.Count()) top.index = top.Count();
  if (!StepPrev()) return std::nullopt;
  return ItemHere();
}

Node* CursorImpl::LeafNode() {
  if (depth_ == 0) return nullptr;
  // Materialise from the root down and switch the path to the nodes.
  Node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->NodeFor(bucket_->root_, nullptr);
  stack_[0].node = n;
  for (int i = 0; i < depth_ - 1; i++) {
    if (n->is_leaf_ || stack_[i].index >= static_cast<int>(n->inodes_.size())) return nullptr;
    n = n->ChildAt(static_cast<size_t>(stack_[i].index));
    stack_[i + 1].node = n;
  }
  return n->is_leaf_ ? n : nullptr;
}

Status CursorImpl::Delete() {
  TxImpl* tx = bucket_->tx_;
  RETURN_IF_ERROR(tx->CheckOpen());
  if (!tx->writable_) return Status::Error(kErrTxNotWritable);
  std::string_view k, v;
  uint32_t flags;
  if (after_delete_ || !Current(&k, &v, &flags)) return Status::OK();
  if (flags & kBucketLeafFlag) return Status::Error(kErrIncompatibleValue);
  Node* leaf = LeafNode();
  if (leaf == nullptr) return Status::Error(kErrInvalid);
  leaf->Del(k);
  after_delete_ = true;
  return Status::OK();
}

}  // namespace tarnwick::store
