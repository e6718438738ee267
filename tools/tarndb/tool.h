// The operator's database tool: check, dump, load, stats and compact of one
// store file, as functions that the command-line program (main.cc) and the
// tests call.
//
// The dump is a line format that describes a file's content exactly, bucket
// by bucket (see DUMP.md beside this file):
//   B <bucket name hex> <sequence>   one per top-level bucket, in name order
//   K <key hex> <value hex>          one per value, in key order
//   N <key hex>                      one per nested bucket (contents not dumped)
// Hex is lower case, every line ends with a line feed.
//
// Thread safety: no shared state; each call opens and closes its own files.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/status.h"

namespace tarnwick::tool {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Compact commits the copy every this many bytes of keys and values, so a
// large file does not have to fit into one transaction's memory.
inline constexpr size_t kCompactTxBytes = 64 << 20;

inline constexpr const char* kUsage =
    "usage: tarndb check FILE            verify the file's structure\n"
    "       tarndb dump FILE             print the canonical dump of FILE\n"
    "       tarndb load FILE < DUMP      create FILE from a dump\n"
    "       tarndb stats FILE            pages by kind, free pages, depth, bytes per bucket\n"
    "       tarndb compact SRC DST       write a fresh dense copy of SRC to DST\n";

// Writes the canonical dump of the file at `path` (opened read-only) to
// `out`. Errors: the store's open errors, a top-level key that is not a
// bucket, or "write failed" when `out` fails.
Status Dump(const std::string& path, std::ostream& out);

// Creates the file `path` from the dump read from `in`, in one write
// transaction. Requires that `path` does not exist. A malformed dump gives
// "line N: <what is wrong>"; on any error no file is left behind.
Status Load(const std::string& path, std::istream& in);

// Verifies the file; appends each problem found to *problems. The Status is
// an error only when the file cannot be examined at all.
Status Check(const std::string& path, std::vector<std::string>* problems);

// Writes statistics of the file (opened read-only) to `out`.
Status Stats(const std::string& path, std::ostream& out);

// Copies every bucket, entry and sequence of `src` (opened read-only) into a
// new file `dst`, which must not exist. On error no `dst` is left behind.
Status Compact(const std::string& src, const std::string& dst);

// Runs one command line (`args` without the program name); writes results
// to `out`, errors and usage to `err`. Returns the exit status: kExitOk,
// kExitFailure (an error, or problems found by check) or kExitUsage.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace tarnwick::tool
