// Transactions: snapshot page access, page allocation, and the commit
// sequence (rebalance, spill, freelist, grow, write, sync, meta, sync).

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "store/internal.h"

namespace tarnwick::store {
namespace {

// Bytes copied per write while copying a database file.
constexpr size_t kCopyChunk = 1 << 20;
// Below this size the file grows to the next power of two; above it, in
// steps of this size.
constexpr uint64_t kGrowStep = 1ull << 30;
constexpr uint64_t kMinGrowth = 1ull << 20;

uint64_t GrowTarget(uint64_t needed, uint64_t current) {
  uint64_t target = std::max(needed, current + kMinGrowth);
  if (target < kGrowStep) {
    uint64_t p = kMinGrowth;
    while (p < target) p <<= 1;
    return p;
  }
  return (target + kGrowStep - 1) / kGrowStep * kGrowStep;
}

}  // namespace

namespace {

BucketHeader RootHeader(const Meta& meta) {
  BucketHeader h;
  h.root = meta.root;
  h.sequence = meta.root_sequence;
  return h;
}

}  // namespace

TxImpl::TxImpl(Db::Impl* db, bool writable, const Meta& meta, const char* map,
               std::shared_ptr<WritePools> pools)
    : db_(db),
      writable_(writable),
      meta_(meta),
      map_(map),
      page_size_(meta.page_size),
      pools_(std::move(pools)),
      arena_(pools_ ? &pools_->blocks : nullptr),
      root_(this, RootHeader(meta), 0) {}

TxImpl::~TxImpl() {
  Rollback();
  if (pools_ == nullptr) return;
  for (DirtyPage& d : dirty_) {
    if (d.count == 1) pools_->pages.Give(std::move(d.data));
  }
}

Status TxImpl::CheckOpen() const {
  if (!poison_.ok()) return poison_;
  if (closed_) return Status::Error(kErrTxClosed);
  return Status::OK();
}

PageView TxImpl::Page(uint64_t pgid) const {
  if (pgid < 2 || pgid >= meta_.pgid) return PageView{};
  const char* p = map_ + pgid * page_size_;
  uint32_t overflow = Load32(p + 12);
  if (overflow >= meta_.pgid - pgid) return PageView{};
  return PageView::Make(p, (size_t{overflow} + 1) * page_size_);
}

void TxImpl::FreePage(uint64_t pgid) {
  if (pgid < 2 || pgid >= meta_.pgid) return;
  uint64_t overflow = Load32(map_ + pgid * page_size_ + 12);
  if (overflow >= meta_.pgid - pgid) overflow = 0;
  db_->writer_.freelist.Free(meta_.txid, pgid, overflow + 1);
}

Result<std::pair<uint64_t, char*>> TxImpl::Allocate(uint64_t count, size_t used) {
  uint64_t id = db_->writer_.freelist.Allocate(count);
  if (id != 0) {
    alloc_firsts_.push_back(id);
    alloc_counts_.push_back(count);
  } else {
    id = meta_.pgid;
    meta_.pgid += count;
  }
  size_t bytes = count * page_size_;
  DirtyPage d{id, count,
              count == 1 && pools_ ? pools_->pages.Take() : std::unique_ptr<char[]>(new char[bytes])};
  char* p = d.data.get();
  // Only the unused tail needs clearing: the file gets defined bytes there.
  used = std::max(std::min(used, bytes), sizeof(uint64_t));
  std::memset(p + used, 0, bytes - used);
  Store64(p, id);
  dirty_.push_back(std::move(d));
  return std::make_pair(id, p);
}

Node* TxImpl::NewNode(BucketImpl* b, bool is_leaf, Node* parent) {
  nodes_.push_back(std::make_unique<Node>(b, is_leaf, parent));
  return nodes_.back().get();
}

BucketImpl* TxImpl::NewBucket(const BucketHeader& header, int nesting) {
  return &buckets_.emplace_back(this, header, nesting);
}

CursorImpl* TxImpl::AddCursor(BucketImpl* b) {
  return &cursors_.emplace_back(b);
}

Bucket* TxImpl::GetBucket(std::string_view name) { return root_.GetBucket(name); }
Result<Bucket*> TxImpl::CreateBucket(std::string_view name) { return root_.CreateBucket(name); }
Result<Bucket*> TxImpl::CreateBucketIfNotExists(std::string_view name) {
  return root_.CreateBucketIfNotExists(name);
}
Status TxImpl::DeleteBucket(std::string_view name) { return root_.DeleteBucket(name); }
Cursor* TxImpl::NewCursor() { return root_.NewCursor(); }

void TxImpl::End() {
  if (closed_) return;
  closed_ = true;
  if (writable_) {
    db_->EndWrite(nullptr);
  } else {
    db_->EndRead(reader_shard_, meta_.txid);
  }
}

void TxImpl::Rollback() {
  if (closed_) return;
  if (writable_) {
    db_->writer_.freelist.Unallocate(alloc_firsts_, alloc_counts_);
    db_->writer_.freelist.DropPending(meta_.txid);
  }
  End();
}

Status TxImpl::Commit() {
  RETURN_IF_ERROR(CheckOpen());
  if (!writable_) return Status::Error(kErrTxNotWritable);
  Status s = CommitImpl();
  if (!s.ok()) {
    Rollback();
    poison_ = s;
    return s;
  }
  closed_ = true;
  db_->EndWrite(&meta_);
  return Status::OK();
}

Status TxImpl::CommitImpl() {
  root_.Rebalance();
  RETURN_IF_ERROR(root_.Spill());
  meta_.root = root_.root_;

  // The old freelist page is replaced by a new one.
  Freelist& fl = db_->writer_.freelist;
  FreePage(meta_.freelist);
  size_t size = fl.EncodedSize();
  uint64_t count = (size + page_size_ - 1) / page_size_;
  ASSIGN_OR_RETURN(auto page, Allocate(count, size));
  fl.Write(page.second);
  Store32(page.second + 12, static_cast<uint32_t>(count - 1));
  meta_.freelist = page.first;

  return WritePages();
}

Status TxImpl::WritePages() {
  FileIo* io = db_->io_;
  int fd = db_->fd_;
  WriterState& w = db_->writer_;

  // Growth needs no sync of its own: the data sync below also makes the new
  // size durable, and it comes before the meta that names the new pages.
  uint64_t needed = meta_.pgid * page_size_;
  if (needed > w.file_size) {
    uint64_t target = GrowTarget(needed, w.file_size);
    RETURN_IF_ERROR(io->Fallocate(fd, w.file_size, target - w.file_size));
    w.file_size = target;
  }
  RETURN_IF_ERROR(db_->EnsureMapped(needed));

  // Pages are written from their own buffers, one call per run of
  // consecutive pages (split where a call would take too many buffers).
  std::sort(dirty_.begin(), dirty_.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.pgid < b.pgid; });
  std::vector<struct iovec> iov;
  iov.reserve(std::min<size_t>(dirty_.size(), kMaxIovecs));
  uint64_t run_start = 0, run_end = 0;
  auto flush = [&]() -> Status {
    if (iov.empty()) return Status::OK();
    Status s = io->Pwritev(fd, iov.data(), static_cast<int>(iov.size()), run_start * page_size_);
    iov.clear();
    return s;
  };
  for (const DirtyPage& d : dirty_) {
    if (d.pgid != run_end || iov.size() == static_cast<size_t>(kMaxIovecs)) {
      RETURN_IF_ERROR(flush());
      run_start = d.pgid;
    }
    iov.push_back({d.data.get(), d.count * page_size_});
    run_end = d.pgid + d.count;
  }
  RETURN_IF_ERROR(flush());
  RETURN_IF_ERROR(io->Fdatasync(fd));

  char buf[kPageHeaderSize + kMetaSize];
  WriteMetaPage(meta_, meta_.txid % 2, buf);
  uint64_t meta_offset = (meta_.txid % 2) * page_size_;
  Status s = io->Pwrite(fd, buf, sizeof(buf), meta_offset);
  if (s.ok()) s = io->Fdatasync(fd);
  if (!s.ok()) {
    // The meta page may now hold this transaction's meta although the
    // commit failed. Put the current meta there as well, so that the file
    // never names this transaction's pages (which the next one may reuse).
    Meta current = db_->CurrentMeta();
    WriteMetaPage(current, meta_.txid % 2, buf);
    Status r = io->Pwrite(fd, buf, sizeof(buf), meta_offset);
    if (r.ok()) r = io->Fdatasync(fd);
    if (!r.ok()) w.fatal = s;
    return s;
  }
  return Status::OK();
}

Status TxImpl::CopyFile(const std::string& path, int mode) {
  RETURN_IF_ERROR(CheckOpen());
  FileIo* io = db_->io_;
  ASSIGN_OR_RETURN(int fd, io->Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  Meta m = meta_;
  if (writable_) m = db_->CurrentMeta();  // the snapshot, not the pending commit
  Status s;
  std::vector<char> page(page_size_, 0);
  for (uint64_t i = 0; i < 2 && s.ok(); i++) {
    std::fill(page.begin(), page.end(), 0);
    WriteMetaPage(m, i, page.data());
    s = io->Pwrite(fd, page.data(), page.size(), i * page_size_);
  }
  uint64_t end = m.pgid * page_size_;
  for (uint64_t off = 2 * page_size_; off < end && s.ok(); off += kCopyChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, end - off));
    s = io->Pwrite(fd, map_ + off, n, off);
  }
  if (s.ok()) s = io->Fdatasync(fd);
  Status c = io->Close(fd);
  if (s.ok()) s = c;
  return s;
}

}  // namespace tarnwick::store
