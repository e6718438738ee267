// Offline verification and statistics of a database file.
//
// Both functions read the file with their own page parser, independent of
// the transaction code, so that they can judge what the engine wrote. They
// take no lock: run them on a file no process is writing (or on a copy).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace tarnwick::store {

// Verifies the file at `path`: both meta pages, every page reachable from
// the current meta exactly once or free, no page at or beyond the high-water
// mark, the freelist disjoint from reachable pages, keys strictly ascending
// within and across pages, branch keys equal to their children's first keys,
// and inline bucket sizes. Appends one readable line per problem to
// `problems` (none when the file is sound).
// Returns an error only when the file cannot be read at all.
Status Check(const std::string& path, std::vector<std::string>* problems);

struct BucketUsage {
  std::string name;        // the top-level bucket's name (raw bytes)
  uint64_t keys = 0;       // plain keys, nested buckets included
  uint64_t pages = 0;      // pages of its own (0 when inline), nested included
  uint64_t bytes = 0;      // bytes of keys and values
  bool is_inline = false;
};

struct FileStats {
  uint32_t page_size = 0;
  uint64_t high_water = 0;  // meta pgid
  uint64_t txid = 0;
  uint64_t file_size = 0;
  uint64_t branch_pages = 0;
  uint64_t leaf_pages = 0;
  uint64_t overflow_pages = 0;  // pages after the first of multi-page pages
  uint64_t freelist_pages = 0;
  uint64_t free_pages = 0;      // ids listed in the freelist
  int depth = 0;                // deepest tree (top-level bucket counts 1)
  std::vector<BucketUsage> buckets;  // top-level buckets in key order
};

// Page and bucket figures of the file at `path` (as of its current meta).
// Errors: the file cannot be read, or it has no valid meta.
Result<FileStats> GetFileStats(const std::string& path);

}  // namespace tarnwick::store
