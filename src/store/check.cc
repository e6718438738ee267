// The file checker: walks the file's pages directly (no transactions) and
// records what it finds, for Check and GetFileStats.

#include "store/check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "store/page.h"

namespace tarnwick::store {
namespace {

// Stop listing after this many problems; a badly damaged file would
// otherwise produce one line per page.
constexpr size_t kMaxProblems = 1000;

// Writes lowercase hex of at most the first 64 bytes, appending "..." when the input is longer.
// The bytes 0x01 0xff become "01ff".
std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 64)) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  if (s.size() > 64) out += "...";
  return out;
}

// A bucket's name for messages: printable text as is, else hex.
std::string Printable(std::string_view s) {
  // A name counts as text only if every byte lies in 0x20..0x7e. Any other byte makes the whole
  // name print as hex.
  bool text = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  std::string out = text ? "\"" : "0x";
  if (text) {
    out.append(s).append("\"");
  } else {
    out.append(Hex(s));
  }
  return out;
}

// Walks a mapped file image without the engine. It checks both metas, then descends from the
// chosen meta's root through every bucket tree, then checks the freelist. state_ tracks each page
// so that pages reached twice, or never reached and not free, are reported. Problems go to
// problems_ and counts go to stats_; either may be null.
class Walker {
 public:
  Walker(const char* data, uint64_t size) : data_(data), size_(size) {}

  void Run(std::vector<std::string>* problems, FileStats* stats);

 private:
  enum : uint8_t { kUnseen = 0, kInUse = 1, kFree = 2 };

  template <typename... T>
  void Problem(const T&... parts) {
    // When the list reaches kMaxProblems, one marker line is added, for 1001 entries in all. Every
    // later problem is dropped.
    if (problems_ == nullptr) return;
    if (problems_->size() == kMaxProblems) problems_->push_back("too many problems; stopping the list");
    if (problems_->size() > kMaxProblems) return;
    std::ostringstream out;
    (out << ... << parts);
    problems_->push_back(out.str());
  }

  // Checks that page `id` spanning `span` pages lies below the high-water
  // mark and was not seen before, and marks it in use. False when the page
  // must not be read.
  bool Claim(uint64_t id, uint64_t span, const std::string& where);
  void CheckMetas();
  void CheckFreelist();
  // Walks the tree at `pgid`; returns the first key of the subtree.
  std::string_view WalkPage(uint64_t pgid, int depth, const std::string& where,
                            std::string* last_key, BucketUsage* usage);
  // Checks the elements of a leaf or branch page image of `n` bytes.
  std::string_view WalkElements(const char* p, size_t n, uint64_t pgid, int depth,
                                const std::string& where, std::string* last_key,
                                BucketUsage* usage, bool is_inline);
  void WalkBucketValue(std::string_view key, std::string_view value, int depth,
                       const std::string& where, BucketUsage* usage);

  const char* data_;
  uint64_t size_;
  uint32_t ps_ = 0;
  Meta meta_;
  std::vector<uint8_t> state_;
  std::vector<std::string>* problems_ = nullptr;
  FileStats* stats_ = nullptr;
  bool meta_ok_ = false;
};

bool Walker::Claim(uint64_t id, uint64_t span, const std::string& where) {
  if (id < 2) {
    Problem(where, ": page ", id, " is a meta page");
    return false;
  }
  // Testing span against meta_.pgid - id keeps id + span from wrapping. For example, with a
  // high-water mark of 100, id 98 with span 3 is refused.
  if (id >= meta_.pgid || span > meta_.pgid - id) {
    Problem(where, ": page ", id, " (", span, " page(s)) reaches past the high-water mark ",
            meta_.pgid);
    return false;
  }
  for (uint64_t i = id; i < id + span; i++) {
    if (state_[i] == kInUse) {
      Problem(where, ": page ", i, " is reachable more than once");
      return false;
    }
  }
  // Every page is checked before any is marked, so a refused span leaves state_ untouched.
  for (uint64_t i = id; i < id + span; i++) state_[i] = kInUse;
  return true;
}

// Decodes meta pages 0 and 1 and reports each one's fault. A meta that validates by itself but
// does not fit the file size gets a size message. PickMeta then chooses one. If neither is usable,
// meta_ok_ stays false and the walk ends.
void Walker::CheckMetas() {
  Meta metas[2];
  std::string_view errs[2];
  for (int i = 0; i < 2; i++) {
    const char* p = data_ + uint64_t(i) * ps_;
    metas[i] = Meta::Decode(p + kPageHeaderSize);
    errs[i] = CheckMeta(metas[i], ps_, size_);
    if (errs[i].empty()) {
      // A usable meta must sit in a page whose header carries its own index as id and the meta
      // flag.
      if (Load64(p) != uint64_t(i) || Load16(p + 8) != kMetaPageFlag) {
        Problem("meta page ", i, ": page header has id ", Load64(p), " and flags ", Load16(p + 8));
      }
    } else if (metas[i].Validate().empty()) {
      const Meta& m = metas[i];
      Problem("meta page ", i, ": root ", m.root, ", freelist ", m.freelist, " or high-water mark ",
              m.pgid, " do not fit a file of ", size_ / ps_, " pages of ", ps_, " bytes");
    } else {
      Problem("meta page ", i, ": ", errs[i]);
    }
  }
  int pick = PickMeta(metas, errs);
  if (pick < 0) {
    Problem("no valid meta page: ", errs[0]);
    return;
  }
  meta_ = metas[pick];
  meta_ok_ = true;
}

void Walker::CheckFreelist() {
  uint64_t id = meta_.freelist;
  const char* p = data_ + id * ps_;
  uint64_t overflow = Load32(p + 12);
  // The freelist and its overflow pages are claimed like tree pages, so any overlap with a tree
  // page is reported.
  if (!Claim(id, overflow + 1, "freelist")) return;
  if (stats_) stats_->freelist_pages += overflow + 1;
  if (Load16(p + 8) != kFreelistPageFlag) {
    Problem("freelist: page ", id, " has flags ", Load16(p + 8), ", not a freelist page");
    return;
  }
  if (Load64(p) != id) Problem("freelist: page ", id, " has id ", Load64(p));
  uint64_t n = (overflow + 1) * ps_;
  uint64_t count = Load16(p + 10);
  uint64_t off = kPageHeaderSize;
  // The count at byte 10 is 16 bits wide. The marker value kFreelistCountOverflow means the real
  // count is the 64-bit word right after the header.
  if (count == kFreelistCountOverflow) {
    count = Load64(p + off);
    off += 8;
  }
  // Comparing against the free slots, (n - off) / 8, avoids computing count * 8, which could
  // overflow.
  if (count > (n - off) / 8) {
    Problem("freelist: ", count, " ids do not fit ", overflow + 1, " page(s)");
    return;
  }
  uint64_t prev = 0;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t f = Load64(p + off + i * 8);
    if (i > 0 && f <= prev) Problem("freelist: ids not ascending at ", f);
    prev = f;
    // Ids outside [2, high-water) are skipped after the report, since state_ has no slot for them.
    if (f < 2 || f >= meta_.pgid) {
      Problem("freelist: free page ", f, " is outside [2, ", meta_.pgid, ")");
      continue;
    }
    // The trees were walked before the freelist, so a page already in use here is both reachable
    // and listed free.
    if (state_[f] == kInUse) {
      Problem("freelist: free page ", f, " is also in use");
    } else {
      state_[f] = kFree;
    }
  }
  // This is the listed count, which includes out-of-range and duplicate ids.
  if (stats_) stats_->free_pages = count;
}

// Checks one leaf or branch image of n bytes: flags, element count, key order within the page and
// against the previous leaf, and element bounds. Bucket values recurse through WalkBucketValue,
// and branch children through WalkPage. Returns the page's first key, or an empty view when the
// page is rejected.
std::string_view Walker::WalkElements(const char* p, size_t n, uint64_t pgid, int depth,
                                      const std::string& where, std::string* last_key,
                                      BucketUsage* usage, bool is_inline) {
  std::string here = where;
  here.append(", page ").append(std::to_string(pgid));
  uint16_t flags = Load16(p + 8);
  uint64_t count = Load16(p + 10);
  if (flags != kBranchPageFlag && flags != kLeafPageFlag) {
    Problem(here, ": flags ", flags, " are neither branch nor leaf");
    return {};
  }
  bool leaf = flags == kLeafPageFlag;
  if (is_inline && !leaf) {
    Problem(here, ": an inline bucket page is not a leaf");
    return {};
  }
  if (kPageHeaderSize + count * kElementSize > n) {
    Problem(here, ": ", count, " elements do not fit the page");
    return {};
  }
  if (count == 0 && !leaf) {
    Problem(here, ": empty branch page");
    return {};
  }
  if (stats_ && !is_inline) {
    (leaf ? stats_->leaf_pages : stats_->branch_pages)++;
    stats_->depth = std::max(stats_->depth, depth + 1);
  }
  std::string_view first;
  std::string_view prev;
  for (uint64_t i = 0; i < count; i++) {
    const char* e = p + kPageHeaderSize + i * kElementSize;
    // Leaf elements hold flags, position, key size and value size as 32-bit words at 0, 4, 8 and
    // 12. Branch elements hold position and key size at 0 and 4, and the child id at 8. Positions
    // count from the element itself.
    uint64_t pos = leaf ? Load32(e + 4) : Load32(e);
    uint64_t ksize = leaf ? Load32(e + 8) : Load32(e + 4);
    uint64_t vsize = leaf ? Load32(e + 12) : 0;
    uint64_t start = (e - p) + pos;
    if (start + ksize + vsize > n) {
      Problem(here, ": element ", i, " points outside the page");
      return first;
    }
    std::string_view key(p + start, ksize);
    if (key.empty()) Problem(here, ": element ", i, " has an empty key");
    if (i == 0) first = key;
    if (i > 0 && key <= prev) Problem(here, ": key ", i, " (0x", Hex(key), ") is not above the previous key");
    prev = key;
    if (leaf) {
      // last_key carries the previous leaf's last key across pages of one tree, so keys must also
      // rise across leaf boundaries.
      if (!last_key->empty() && i == 0 && key <= *last_key) {
        Problem(here, ": first key 0x", Hex(key), " is not above the last key of the previous page");
      }
      std::string_view value(p + start + ksize, vsize);
      uint32_t eflags = Load32(e);
      if (usage) {
        usage->keys++;
        usage->bytes += ksize + vsize;
      }
      // usage is null only at the top level, where every element must be a bucket. Each top-level
      // bucket gets its own entry, and buckets nested inside it add to that entry.
      if (eflags & kBucketLeafFlag) {
        if (is_inline) {
          Problem(here, ": an inline bucket holds the nested bucket 0x", Hex(key));
        } else if (usage == nullptr) {
          BucketUsage top;
          top.name = std::string(key);
          // A zero root id in the bucket header marks an inline bucket.
          top.is_inline = value.size() >= kBucketHeaderSize && Load64(value.data()) == 0;
          WalkBucketValue(key, value, depth, "", &top);
          if (stats_) stats_->buckets.push_back(std::move(top));
        } else {
          WalkBucketValue(key, value, depth, where, usage);
        }
      } else if (usage == nullptr) {
        Problem(here, ": 0x", Hex(key), " holds a plain value, not a bucket");
      } else if (eflags != 0) {
        Problem(here, ": element ", i, " has unknown flags ", eflags);
      }
    } else {
      // The branch key must equal its child's first key. A rejected child returns an empty view,
      // so a bad child also triggers this report.
      uint64_t child = Load64(e + 8);
      std::string_view child_first = WalkPage(child, depth + 1, where, last_key, usage);
      if (child_first != key) {
        Problem(here, ": branch key ", i, " (0x", Hex(key), ") differs from the first key (0x",
                Hex(child_first), ") of child page ", child);
      }
    }
  }
  if (leaf && count > 0) *last_key = std::string(prev);
  return first;
}

std::string_view Walker::WalkPage(uint64_t pgid, int depth, const std::string& where,
                                  std::string* last_key, BucketUsage* usage) {
  if (depth > kMaxDepth) {
    Problem(where, ": tree deeper than ", kMaxDepth, " levels");
    return {};
  }
  // Out-of-range ids go to Claim only for its message. Reading state_ or the map with them would
  // go out of bounds.
  if (pgid < 2 || pgid >= meta_.pgid) {
    Claim(pgid, 1, where);  // reports it
    return {};
  }
  const char* p = data_ + pgid * ps_;
  // The overflow count at byte 12 makes the page span overflow + 1 consecutive pages, claimed
  // together. For example, overflow 2 on page 10 claims pages 10, 11 and 12.
  uint64_t overflow = Load32(p + 12);
  if (!Claim(pgid, overflow + 1, where)) return {};
  if (Load64(p) != pgid) Problem(where, ": page ", pgid, " has id ", Load64(p));
  if (stats_) stats_->overflow_pages += overflow;
  if (usage) usage->pages += overflow + 1;
  return WalkElements(p, (overflow + 1) * ps_, pgid, depth, where, last_key, usage, false);
}

void Walker::WalkBucketValue(std::string_view key, std::string_view value, int depth,
                             const std::string& where, BucketUsage* usage) {
  std::string here = where;
  here.append("/").append(Printable(key));
  if (value.size() < kBucketHeaderSize) {
    Problem(here, ": bucket value of ", value.size(), " bytes is too short");
    return;
  }
  uint64_t root = Load64(value.data());
  std::string last;
  if (root != 0) {
    WalkPage(root, depth + 1, here, &last, usage);
    return;
  }
  // Inline bucket: a complete leaf page follows the header.
  std::string_view page = value.substr(kBucketHeaderSize);
  if (page.size() < kPageHeaderSize) {
    Problem(here, ": inline bucket page of ", page.size(), " bytes is too short");
    return;
  }
  if (Load64(page.data()) != 0) Problem(here, ": inline bucket page has id ", Load64(page.data()));
  uint64_t count = Load16(page.data() + 10);
  // Sizes are summed only when the element array fits. Otherwise WalkElements reports the
  // overflow. The page must match its elements exactly, and stay within the same quarter-page
  // limit Inlineable applies.
  if (kPageHeaderSize + count * kElementSize <= page.size()) {
    uint64_t leaf_size = kPageHeaderSize;
    for (uint64_t i = 0; i < count; i++) {
      const char* e = page.data() + kPageHeaderSize + i * kElementSize;
      leaf_size += kElementSize + uint64_t{Load32(e + 8)} + Load32(e + 12);
    }
    if (leaf_size > ps_ / 4) {
      Problem(here, ": inline bucket of ", leaf_size, " bytes exceeds a quarter page (", ps_ / 4, ")");
    }
    if (leaf_size != page.size()) {
      Problem(here, ": inline bucket page is ", page.size(), " bytes, its elements need ", leaf_size);
    }
  }
  WalkElements(page.data(), page.size(), 0, depth, here, &last, usage, true);
}

void Walker::Run(std::vector<std::string>* problems, FileStats* stats) {
  problems_ = problems;
  stats_ = stats;
  // Page size as the engine picks it: from a valid first meta, else the OS's.
  long os = ::sysconf(_SC_PAGESIZE);
  // sysconf may fail and return -1, in which case 4096 is used.
  ps_ = PageSizeOf(data_, static_cast<size_t>(std::min<uint64_t>(size_, kProbeSize)),
                   os > 0 ? static_cast<uint32_t>(os) : 4096);
  // A file smaller than two pages cannot hold both meta pages.
  if (size_ < uint64_t{2} * ps_) {
    Problem(kErrFileSizeTooSmall, ": ", size_, " bytes, pages of ", ps_);
    return;
  }
  CheckMetas();
  if (!meta_ok_) return;
  // state_ has one slot for each page below the high-water mark.
  state_.assign(meta_.pgid, kUnseen);
  state_[0] = state_[1] = kInUse;
  if (stats_) {
    stats_->page_size = ps_;
    stats_->high_water = meta_.pgid;
    stats_->txid = meta_.txid;
    stats_->file_size = size_;
  }

  // The top-level bucket: each element is one bucket (usage == nullptr
  // marks that level below).
  std::string last;
  WalkPage(meta_.root, 0, "root", &last, nullptr);

  CheckFreelist();
  // Runs last, after the trees and the freelist have marked every page they account for.
  for (uint64_t i = 2; i < meta_.pgid; i++) {
    if (state_[i] == kUnseen) Problem("page ", i, " is neither reachable nor free");
  }
}

// Owns the descriptor and the read-only private mapping, and releases both on destruction even
// when Open fails halfway. A zero-length file stays unmapped with data null, since mmap rejects a
// length of 0.
struct MappedFile {
  int fd = -1;
  void* data = nullptr;
  uint64_t size = 0;
  ~MappedFile() {
    if (data != nullptr) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
  }
  Status Open(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) < 0) return Status::Error(std::strerror(errno));
    size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return Status::OK();
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      data = nullptr;
      return Status::Error(std::strerror(errno));
    }
    return Status::OK();
  }
};

}  // namespace

// The status covers only opening and mapping the file. Damage found by the walk goes to problems.
Status Check(const std::string& path, std::vector<std::string>* problems) {
  MappedFile f;
  RETURN_IF_ERROR(f.Open(path));
  Walker w(static_cast<const char*>(f.data), f.size);
  w.Run(problems, nullptr);
  return Status::OK();
}

Result<FileStats> GetFileStats(const std::string& path) {
  MappedFile f;
  RETURN_IF_ERROR(f.Open(path));
  Walker w(static_cast<const char*>(f.data), f.size);
  FileStats stats;
  std::vector<std::string> problems;
  w.Run(&problems, &stats);
  // high_water stays 0 when no meta was chosen. The first problem, or kErrInvalid if none was
  // recorded, then becomes the error. Otherwise the stats are returned even when problems were
  // found.
  if (stats.high_water == 0) {
    return Status::Error(problems.empty() ? std::string(kErrInvalid) : problems.front());
  }
  return stats;
}

}  // namespace tarnwick::store
