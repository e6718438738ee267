/*
 * Keeps the reusable page ids as a sorted, duplicate-free vector, plus a map from transaction id
 * to the ids that transaction freed, and converts both to and from a freelist page. Free only
 * records ids under their transaction. Release moves the ids of every transaction up to a given id
 * into the sorted list, and DropPending discards one transaction's ids. Allocate and Unallocate
 * take runs from the sorted list and put them back. Write stores free and pending ids together, so
 * after Read every id is plainly free and nothing is pending.
 */
#include "store/freelist.h"

#include <algorithm>
#include <iterator>

#include "store/page.h"
#include "store/store.h"

namespace tarnwick::store {
namespace {

// Sorts ids and merges them into the already sorted *dst, dropping duplicates, so dst stays sorted
// and unique.
void MergeInto(std::vector<uint64_t>* dst, std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<uint64_t> out;
  out.reserve(dst->size() + ids.size());
  std::merge(dst->begin(), dst->end(), ids.begin(), ids.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  dst->swap(out);
}

}  // namespace

Status Freelist::Read(const char* p, size_t n, uint64_t high_water) {
  if (n < kPageHeaderSize || Load16(p + 8) != kFreelistPageFlag) {
    return Status::Error(kErrInvalid);
  }
  uint64_t count = Load16(p + 10);
  size_t off = kPageHeaderSize;
  // A 16-bit count equal to kFreelistCountOverflow means the real count sits in the first 8 bytes
  // after the header, and the ids follow it.
  if (count == kFreelistCountOverflow) {
    if (n < kPageHeaderSize + 8) return Status::Error(kErrInvalid);
    count = Load64(p + kPageHeaderSize);
    off += 8;
  }
  // Dividing instead of multiplying means a huge stored count cannot overflow count * 8. All the
  // ids must fit in the bytes after off.
  if (count > (n - off) / 8) return Status::Error(kErrInvalid);
  std::vector<uint64_t> ids;
  ids.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t id = Load64(p + off + i * 8);
    // Ids below 2 or at or past high_water are skipped without failing the read. This also keeps 0
    // free to mean "no run" in Allocate.
    if (id >= 2 && id < high_water) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  free_ = std::move(ids);
  pending_.clear();
  return Status::OK();
}

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (const auto& [txid, ids] : pending_) n += ids.size();
  return n;
}

size_t Freelist::EncodedSize() const {
  size_t n = free_.size() + PendingCount();
  // The overflow form needs one extra 8-byte slot for the count. Pending ids are counted before
  // merging, so this is never less than what Write emits.
  if (n >= kFreelistCountOverflow) n++;
  return kPageHeaderSize + n * 8;
}

void Freelist::Write(char* p) const {
  std::vector<uint64_t> all = free_;
  for (const auto& [txid, ids] : pending_) MergeInto(&all, ids);
  Store16(p + 8, kFreelistPageFlag);
  char* out = p + kPageHeaderSize;
  if (all.size() >= kFreelistCountOverflow) {
    Store16(p + 10, kFreelistCountOverflow);
    Store64(out, all.size());
    out += 8;
  } else {
    Store16(p + 10, static_cast<uint16_t>(all.size()));
  }
  for (uint64_t id : all) {
    Store64(out, id);
    out += 8;
  }
}

uint64_t Freelist::Allocate(uint64_t n) {
  if (n == 0 || free_.empty()) return 0;
  size_t run_start = 0;
  for (size_t i = 0; i < free_.size(); i++) {
    // run_start marks where the current run of consecutive ids began. Example: with free_ = {3, 4,
    // 7, 8, 9} and n = 3, the run restarts at index 2 (id 7) and reaches length 3 at index 4. So
    // 7, 8 and 9 are removed and 7 is returned.
    if (i > 0 && free_[i] != free_[i - 1] + 1) run_start = i;
    if (i - run_start + 1 == n) {
      uint64_t first = free_[run_start];
      free_.erase(free_.begin() + run_start, free_.begin() + i + 1);
      return first;
    }
  }
  return 0;
}

void Freelist::Unallocate(const std::vector<uint64_t>& firsts, const std::vector<uint64_t>& counts) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < firsts.size(); i++) {
    // Expands each run back into single ids. counts needs at least as many entries as firsts.
    for (uint64_t j = 0; j < counts[i]; j++) ids.push_back(firsts[i] + j);
  }
  MergeInto(&free_, std::move(ids));
}

void Freelist::Free(uint64_t txid, uint64_t first, uint64_t n) {
  // operator[] creates the entry on first use. Ids are appended unsorted and may repeat; they are
  // sorted only when merged.
  auto& ids = pending_[txid];
  for (uint64_t i = 0; i < n; i++) ids.push_back(first + i);
}

void Freelist::DropPending(uint64_t txid) { pending_.erase(txid); }

void Freelist::Release(uint64_t upto) {
  std::vector<uint64_t> ids;
  auto it = pending_.begin();
  // pending_ is ordered by txid, so stopping at the first key above upto visits exactly the
  // transactions up to it.
  while (it != pending_.end() && it->first <= upto) {
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (!ids.empty()) MergeInto(&free_, std::move(ids));
}

bool Freelist::Contains(uint64_t id) const {
  // free_ is sorted, so a binary search works there. The pending lists are unsorted and are
  // scanned one by one.
  if (std::binary_search(free_.begin(), free_.end(), id)) return true;
  for (const auto& [txid, ids] : pending_) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
  }
  return false;
}

}  // namespace tarnwick::store
