// The free-page list: page ids that a write transaction may reuse, plus the
// pages freed by recent transactions that open readers may still see.
//
// Pages freed by transaction t wait in pending[t]; Release(upto) makes every
// pending[t] with t <= upto reusable. Allocate takes the lowest run of
// consecutive free ids. The on-disk form lists free and pending ids alike.
//
// Thread safety: none; the Db touches it only from the one writer (under
// the writer lock).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "util/status.h"

namespace tarnwick::store {

class Freelist {
 public:
  // Replaces the contents with the ids stored in the freelist page at `p`
  // (`n` bytes available, header included). Ids outside [2, high_water)
  // are dropped. Errors: "invalid database" when the page is malformed.
  Status Read(const char* p, size_t n, uint64_t high_water);

  // Bytes of the page that Write needs (header included).
  size_t EncodedSize() const;
  // Writes the header fields flags/count and the ids (sorted, free and
  // pending merged) at `p`, which holds EncodedSize() bytes. The caller
  // fills the id and overflow header fields.
  void Write(char* p) const;

  // First id of `n` consecutive free pages, removed from the list; 0 when
  // there is no such run.
  uint64_t Allocate(uint64_t n);
  // Returns ids taken by Allocate to the free list (rollback of a commit).
  void Unallocate(const std::vector<uint64_t>& firsts, const std::vector<uint64_t>& counts);
  // Adds pages [first, first + n) to pending[txid].
  void Free(uint64_t txid, uint64_t first, uint64_t n);
  // Drops pending[txid] (rollback).
  void DropPending(uint64_t txid);
  // Moves pending[t] for every t <= upto into the free list.
  void Release(uint64_t upto);

  size_t FreeCount() const { return free_.size(); }
  size_t PendingCount() const;
  // True when `id` is free or pending (for tests and checks).
  bool Contains(uint64_t id) const;

 private:
  std::vector<uint64_t> free_;  // sorted, unique
  std::map<uint64_t, std::vector<uint64_t>> pending_;
};

}  // namespace tarnwick::store
