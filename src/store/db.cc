// The open database: file creation and opening, the lock, meta selection,
// the read-only mapping, and the bookkeeping of open transactions.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "store/internal.h"

namespace tarnwick::store {
namespace {

// Interval between attempts to take the file lock.
constexpr std::chrono::milliseconds kLockRetry{50};
// Address space reserved for the mapping, so that growing the file never
// forces a remap; halved until the system grants it.
constexpr uint64_t kMapReserve = 1ull << 38;
// Interval at which Close polls for open transactions to finish.
constexpr std::chrono::milliseconds kClosePoll{1};

// Falls back to 4096 when sysconf reports no positive size.
uint32_t OsPageSize() {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint32_t>(n) : 4096;
}

}  // namespace

Db::Impl::~Impl() { Close().IgnoreError(); }

// Every early return in the lambda reaches the single cleanup below; readers are let in only at
// the end, after a snapshot has been published.
Status Db::Impl::OpenFile(const std::string& path, const Options& options) {
  io_ = options.io != nullptr ? options.io : DefaultFileIo();
  path_ = path;
  read_only_ = options.read_only;
  int flags = read_only_ ? O_RDONLY : (O_RDWR | O_CREAT);
  ASSIGN_OR_RETURN(fd_, io_->Open(path, flags, options.file_mode));

  Status s = [&]() -> Status {
    // Non-blocking, so the loop can enforce lock_timeout itself: only kErrWouldBlock is retried,
    // every 50 ms; any other flock error ends the open, and a zero timeout gives kErrTimeout after
    // one attempt.
    int op = (read_only_ ? LOCK_SH : LOCK_EX) | LOCK_NB;
    auto deadline = std::chrono::steady_clock::now() + options.lock_timeout;
    for (;;) {
      Status l = io_->Flock(fd_, op);
      if (l.ok()) break;
      if (l.message() != kErrWouldBlock) return l;
      if (std::chrono::steady_clock::now() >= deadline) return Status::Error(kErrTimeout);
      std::this_thread::sleep_for(kLockRetry);
    }

    ASSIGN_OR_RETURN(uint64_t size, io_->Size(fd_));
    // An empty file becomes a new four-page database; a read-only handle refuses it instead.
    if (size == 0) {
      if (read_only_) return Status::Error(kErrFileSizeTooSmall);
      uint32_t ps = options.page_size != 0 ? options.page_size : OsPageSize();
      if (!IsValidPageSize(ps)) return Status::Error(kErrInvalid);
      RETURN_IF_ERROR(Init(ps));
      size = uint64_t{4} * ps;
    } else {
      // The page size of an existing file comes from its first meta, when valid.
      char probe[kProbeSize];
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, kProbeSize));
      RETURN_IF_ERROR(io_->Pread(fd_, probe, n, 0));
      page_size_ = PageSizeOf(probe, n, OsPageSize());
      if (size < uint64_t{2} * page_size_) return Status::Error(kErrFileSizeTooSmall);
    }
    RETURN_IF_ERROR(LoadMeta(size));

    Meta meta;
    {
      MutexLock l(mu_);
      meta = meta_;
    }
    // meta.pgid * page_size_ is the end of the last page in use, which the mapping covers even if
    // the file is shorter.
    RETURN_IF_ERROR(MapFile(std::max(size, meta.pgid * page_size_)));
    writer_.file_size = size;
    if (!read_only_) {
      pools_ = std::make_shared<WritePools>(page_size_, Arena::kBlockSize);
      MutexLock l(mu_);
      // Offset 12 of the freelist page holds its overflow count; the list spans overflow + 1 pages
      // that must end at or before the high-water mark, e.g. freelist 2 and pgid 4 allow overflow
      // 0 or 1 and reject 2.
      const char* p = map_ + meta.freelist * page_size_;
      uint64_t overflow = Load32(p + 12);
      if (overflow >= meta.pgid - meta.freelist) return Status::Error(kErrInvalid);
      RETURN_IF_ERROR(writer_.freelist.Read(p, (overflow + 1) * page_size_, meta.pgid));
      free_pages_ = writer_.freelist.FreeCount();
    }
    {
      MutexLock l(mu_);
      closed_ = false;
    }
    Publish(meta);
    SetReadersClosed(false);
    return Status::OK();
  }();
  // Undoes the mapping and the descriptor, whichever the lambda got to.
  if (!s.ok()) {
    Unmap();
    io_->Close(fd_).IgnoreError();  // also drops the lock
    fd_ = -1;
  }
  return s;
}

// Meta pages 0 and 1 (txids 0 and 1), an empty freelist on page 2, an empty root leaf on page 3,
// and high-water mark 4; synced before the open continues.
Status Db::Impl::Init(uint32_t ps) {
  page_size_ = ps;
  std::vector<char> buf(size_t{4} * ps, 0);
  for (uint64_t i = 0; i < 2; i++) {
    Meta m;
    m.page_size = ps;
    m.root = 3;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    WriteMetaPage(m, i, buf.data() + i * ps);
  }
  char* fl = buf.data() + 2 * size_t{ps};
  Store64(fl, 2);
  Store16(fl + 8, kFreelistPageFlag);
  char* leaf = buf.data() + 3 * size_t{ps};
  Store64(leaf, 3);
  Store16(leaf + 8, kLeafPageFlag);
  RETURN_IF_ERROR(io_->Pwrite(fd_, buf.data(), buf.size(), 0));
  return io_->Fdatasync(fd_);
}

// PickMeta chooses between the two decoded metas; when neither is usable, page 0's error is the
// one reported.
Status Db::Impl::LoadMeta(uint64_t file_size) {
  Meta metas[2];
  std::string_view errs[2];
  for (int i = 0; i < 2; i++) {
    char buf[kPageHeaderSize + kMetaSize];
    RETURN_IF_ERROR(io_->Pread(fd_, buf, sizeof(buf), uint64_t(i) * page_size_));
    metas[i] = Meta::Decode(buf + kPageHeaderSize);
    errs[i] = CheckMeta(metas[i], page_size_, file_size);
  }
  int pick = PickMeta(metas, errs);
  if (pick < 0) return Status::Error(errs[0]);
  MutexLock l(mu_);
  meta_ = metas[pick];
  return Status::OK();
}

// Reserves at least 256 GiB or twice min_size and halves the request on each failure, down to
// min_size. A replaced mapping stays in old_maps_ until Unmap, since transactions keep the map
// pointer they got at Begin.
Status Db::Impl::MapFile(uint64_t min_size) {
  uint64_t reserve = std::max<uint64_t>(kMapReserve, min_size * 2);
  void* p = MAP_FAILED;
  int err = 0;
  while (reserve >= min_size && reserve > 0) {
    p = ::mmap(nullptr, reserve, PROT_READ, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) break;
    err = errno;
    if (reserve == min_size) break;
    reserve = std::max(reserve / 2, min_size);
  }
  if (p == MAP_FAILED) return Status::Error(std::strerror(err));
  MutexLock l(mu_);
  if (map_ != nullptr) old_maps_.emplace_back(map_, map_size_);
  map_ = static_cast<char*>(p);
  map_size_ = reserve;
  return Status::OK();
}

Status Db::Impl::EnsureMapped(uint64_t size) {
  {
    MutexLock l(mu_);
    if (size <= map_size_) return Status::OK();
  }
  return MapFile(size);
}

void Db::Impl::Unmap() {
  MutexLock l(mu_);
  if (map_ != nullptr) ::munmap(map_, map_size_);
  for (auto& [p, n] : old_maps_) ::munmap(p, n);
  map_ = nullptr;
  map_size_ = 0;
  old_maps_.clear();
}

Meta Db::Impl::CurrentMeta() {
  MutexLock l(mu_);
  return meta_;
}

// writer_mu_ spans a whole write transaction, from Begin to EndWrite, which the thread-safety
// analysis cannot follow.
void Db::Impl::AcquireWriter() NO_THREAD_SAFETY_ANALYSIS { writer_mu_.Lock(); }
void Db::Impl::ReleaseWriter() NO_THREAD_SAFETY_ANALYSIS { writer_mu_.Unlock(); }

void Db::Impl::SetReadersClosed(bool closed) {
  for (ReaderShard& sh : shards_) {
    MutexLock l(sh.mu);
    sh.closed = closed;
  }
}

// Fills the slot of txid's parity, then publishes txid with release order for the readers' acquire
// load. Consecutive txids alternate slots, so the slot current readers are sent to is not the one
// being filled.
void Db::Impl::Publish(const Meta& meta) {
  const char* map;
  {
    MutexLock l(mu_);
    map = map_;
  }
  Snapshot& slot = snapshots_[meta.txid % 2];
  slot.meta = meta;
  slot.map = map;
  current_txid_.store(meta.txid, std::memory_order_release);
}

// Largest uint64_t when no reader is registered.
uint64_t Db::Impl::OldestReader() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (ReaderShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (auto& [txid, n] : sh.readers) oldest = std::min(oldest, txid);
  }
  return oldest;
}

// Writers run one at a time: writer_mu_ is held until EndWrite, and given back here on a closed
// database or a stored fatal error. The new txid is one past the current meta's.
Result<std::unique_ptr<Tx>> Db::Impl::Begin(bool writable) {
  if (writable) {
    if (read_only_) return Status::Error(kErrDatabaseReadOnly);
    AcquireWriter();
    Meta meta;
    const char* map;
    {
      MutexLock l(mu_);
      if (closed_) {
        ReleaseWriter();
        return Status::Error(kErrDatabaseNotOpen);
      }
      open_txs_++;
      meta = meta_;
      map = map_;
    }
    if (!writer_.fatal.ok()) {
      Status s = writer_.fatal;
      EndWrite(nullptr);
      return s;
    }
    // Pages freed by transactions that no open reader predates are
    // reusable. A reader that registers after its shard was read here
    // starts from the current meta, whose pages this transaction keeps.
    writer_.freelist.Release(std::min(OldestReader(), meta.txid));
    meta.txid++;
    return std::unique_ptr<Tx>(new TxImpl(this, true, meta, map, pools_));
  }
  // The shard is picked by thread id so readers on different threads mostly take different
  // mutexes; each shard counts readers per snapshot txid, and open counts them for Close.
  const size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kReaderShards;
  ReaderShard& sh = shards_[shard];
  Meta meta;
  const char* map;
  {
    MutexLock l(sh.mu);
    if (sh.closed) return Status::Error(kErrDatabaseNotOpen);
    sh.open++;
    const Snapshot& snap = snapshots_[current_txid_.load(std::memory_order_acquire) % 2];
    meta = snap.meta;
    map = snap.map;
    auto it = std::find_if(sh.readers.begin(), sh.readers.end(),
                           [&](const auto& r) { return r.first == meta.txid; });
    if (it != sh.readers.end()) {
      it->second++;
    } else {
      sh.readers.emplace_back(meta.txid, 1);
    }
  }
  auto tx = std::make_unique<TxImpl>(this, false, meta, map, nullptr);
  tx->reader_shard_ = shard;
  return std::unique_ptr<Tx>(std::move(tx));
}

// The entry goes when its count reaches zero, so OldestReader stops holding pages back for that
// txid.
void Db::Impl::EndRead(size_t shard, uint64_t txid) {
  ReaderShard& sh = shards_[shard];
  MutexLock l(sh.mu);
  auto it = std::find_if(sh.readers.begin(), sh.readers.end(),
                         [&](const auto& r) { return r.first == txid; });
  if (it != sh.readers.end() && --it->second == 0) sh.readers.erase(it);
  sh.open--;
}

// committed is null on rollback or failure, leaving meta_ and the snapshots unchanged; the writer
// lock goes last, so the next writer's Begin reads the new meta_.
void Db::Impl::EndWrite(const Meta* committed) {
  {
    MutexLock l(mu_);
    if (committed != nullptr) meta_ = *committed;
    free_pages_ = writer_.freelist.FreeCount() + writer_.freelist.PendingCount();
    open_txs_--;
  }
  if (committed != nullptr) Publish(*committed);
  ReleaseWriter();
}

// A second Close returns OK at once. The first shuts out new writers and readers, then polls every
// millisecond until none is open, and only then unmaps.
Status Db::Impl::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return Status::OK();
    closed_ = true;
  }
  SetReadersClosed(true);
  for (;;) {
    bool idle;
    {
      MutexLock l(mu_);
      idle = open_txs_ == 0;
    }
    for (ReaderShard& sh : shards_) {
      MutexLock l(sh.mu);
      idle = idle && sh.open == 0;
    }
    if (idle) break;
    std::this_thread::sleep_for(kClosePoll);
  }
  Unmap();
  Status s = io_->Flock(fd_, LOCK_UN);
  Status c = io_->Close(fd_);
  fd_ = -1;
  // The unlock error, when there is one, wins over the close error.
  return s.ok() ? c : s;
}

// Takes each shard mutex while holding mu_; readers sharing a snapshot each count.
Stats Db::Impl::GetStats() {
  MutexLock l(mu_);
  Stats st;
  st.page_size = page_size_;
  st.high_water = meta_.pgid;
  st.free_pages = free_pages_;
  st.txid = meta_.txid;
  for (ReaderShard& sh : shards_) {
    MutexLock r(sh.mu);
    for (auto& [txid, n] : sh.readers) st.open_readers += n;
  }
  return st;
}

// --- public Db ---

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Db::~Db() = default;

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const Options& options) {
  auto impl = std::make_unique<Impl>();
  RETURN_IF_ERROR(impl->OpenFile(path, options));
  return std::unique_ptr<Db>(new Db(std::move(impl)));
}

Status Db::Close() { return impl_->Close(); }

Result<std::unique_ptr<Tx>> Db::Begin(bool writable) { return impl_->Begin(writable); }

// A failing fn is rolled back and its status returned; otherwise Commit's status is.
Status Db::Update(const std::function<Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(true));
  Status s = fn(*tx);
  if (!s.ok()) {
    tx->Rollback();
    return s;
  }
  return tx->Commit();
}

// Read transactions always end in rollback; fn's status is returned.
Status Db::View(const std::function<Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(false));
  Status s = fn(*tx);
  tx->Rollback();
  return s;
}

// fd_ is -1 once Close has run.
Status Db::Sync() {
  if (impl_->fd_ < 0) return Status::Error(kErrDatabaseNotOpen);
  return impl_->io_->Fdatasync(impl_->fd_);
}

const std::string& Db::Path() const { return impl_->path_; }

Stats Db::GetStats() const { return impl_->GetStats(); }

}  // namespace tarnwick::store
