// The file I/O seam: every system call the store makes on its database file.
//
// Db goes through a FileIo for open, read, write, sync, resize, lock and
// close, so tests can substitute an implementation that fails chosen calls.
// DefaultFileIo() is the real one (POSIX calls, errors as strerror texts).
//
// Thread safety: implementations must allow concurrent calls on different
// descriptors and concurrent Pread on one descriptor; the store never issues
// two writes on one descriptor at once.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "util/status.h"

namespace tarnwick::store {

class FileIo {
 public:
  virtual ~FileIo() = default;

  // Opens `path` with open(2) `flags` and `mode`. Returns the descriptor.
  virtual Result<int> Open(const std::string& path, int flags, int mode) = 0;
  // Reads exactly n bytes at offset, or fails ("unexpected end of file" when
  // the file is shorter).
  virtual Status Pread(int fd, void* buf, size_t n, uint64_t offset) = 0;
  // Writes exactly n bytes at offset.
  virtual Status Pwrite(int fd, const void* buf, size_t n, uint64_t offset) = 0;
  // Writes the `count` buffers of `iov` one after the other from offset,
  // completely. `count` is at most kMaxIovecs.
  virtual Status Pwritev(int fd, const struct iovec* iov, int count, uint64_t offset) = 0;
  virtual Status Fdatasync(int fd) = 0;
  virtual Status Ftruncate(int fd, uint64_t size) = 0;
  // Reserves disk blocks up to offset + len (the file size grows to cover
  // them). Implementations without support fall back to Ftruncate.
  virtual Status Fallocate(int fd, uint64_t offset, uint64_t len) = 0;
  // flock(2) with `operation` (LOCK_SH/LOCK_EX/LOCK_UN, possibly | LOCK_NB).
  // Returns "would block" when a non-blocking attempt failed.
  virtual Status Flock(int fd, int operation) = 0;
  virtual Status Close(int fd) = 0;
  virtual Result<uint64_t> Size(int fd) = 0;
};

// Buffers one Pwritev call takes at most (the smallest IOV_MAX POSIX allows
// is 16; Linux has 1024).
inline constexpr int kMaxIovecs = 1024;

inline constexpr std::string_view kErrWouldBlock = "would block";
inline constexpr std::string_view kErrShortRead = "unexpected end of file";

// The process's real file system. Never null; lives for the whole process.
FileIo* DefaultFileIo();

}  // namespace tarnwick::store
