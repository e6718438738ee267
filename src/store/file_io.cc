/*
 * Implements FileIo with direct POSIX calls, turning each failure into an error Status that
 * carries the strerror text of the error number. Open, Pread, Pwrite, Pwritev, Fdatasync,
 * Ftruncate, Fallocate and Flock each retry while a call is interrupted by a signal, so callers
 * never see EINTR from them. Pread and the write methods loop until the whole range is
 * transferred, advancing the buffer and offset by each partial result. DefaultFileIo hands out one
 * shared, stateless instance.
 */
#include "store/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace tarnwick::store {
namespace {

Status Errno(int err) { return Status::Error(strerror(err)); }

class PosixFileIo : public FileIo {
 public:
  Result<int> Open(const std::string& path, int flags, int mode) override {
    int fd;
    do {
      // O_CLOEXEC is always added, so the descriptor is closed in any program this process execs.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Errno(errno);
    return fd;
  }

  Status Pread(int fd, void* buf, size_t n, uint64_t offset) override {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      // pread may return fewer bytes than asked. The loop goes on from where it stopped and never
      // moves the file position, so concurrent reads on one descriptor do not disturb each other.
      ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      // Zero bytes means the file ended before n bytes arrived. This is reported with the fixed
      // kErrShortRead text, so callers can tell a short file from an I/O error.
      if (r == 0) return Status::Error(kErrShortRead);
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return Status::OK();
  }

  Status Pwrite(int fd, const void* buf, size_t n, uint64_t offset) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return Status::OK();
  }

  Status Pwritev(int fd, const struct iovec* iov, int count, uint64_t offset) override {
    // A short write leaves the rest for another call: skip what was written.
    std::vector<struct iovec> rest(iov, iov + count);
    // The caller's array is copied because entries that were partly written are trimmed in place
    // below.
    struct iovec* cur = rest.data();
    int left = count;
    while (left > 0) {
      ssize_t r = ::pwritev(fd, cur, left, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      if (r == 0) return Status::Error("short write");
      offset += static_cast<uint64_t>(r);
      size_t done = static_cast<size_t>(r);
      // Example: with buffers of 100 and 50 bytes and r = 120, the first buffer is skipped and
      // done becomes 20. The second buffer then starts 20 bytes in, with 30 bytes left.
      while (left > 0 && done >= cur->iov_len) {
        done -= cur->iov_len;
        cur++;
        left--;
      }
      if (left > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + done;
        cur->iov_len -= done;
      }
    }
    return Status::OK();
  }

  Status Fdatasync(int fd) override {
    int r;
    do {
      r = ::fdatasync(fd);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Errno(errno) : Status::OK();
  }

  Status Ftruncate(int fd, uint64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Errno(errno) : Status::OK();
  }

  Status Fallocate(int fd, uint64_t offset, uint64_t len) override {
    int r;
    do {
      // posix_fallocate returns the error number instead of setting errno, so r itself is compared
      // with EINTR and passed to Errno.
      r = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
    } while (r == EINTR);
    if (r == 0) return Status::OK();
    // When the file system cannot reserve space, the file size is instead set to offset + len with
    // ftruncate, which reserves no blocks.
    if (r == EOPNOTSUPP || r == EINVAL) return Ftruncate(fd, offset + len);
    return Errno(r);
  }

  Status Flock(int fd, int operation) override {
    int r;
    do {
      r = ::flock(fd, operation);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Status::OK();
    // A LOCK_NB request that finds the lock held fails with EWOULDBLOCK. It gets the fixed
    // kErrWouldBlock text so callers can match it.
    if (errno == EWOULDBLOCK) return Status::Error(kErrWouldBlock);
    return Errno(errno);
  }

  Status Close(int fd) override {
    return ::close(fd) < 0 ? Errno(errno) : Status::OK();
  }

  Result<uint64_t> Size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) < 0) return Errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }
};

}  // namespace

FileIo* DefaultFileIo() {
  // The first call creates the instance, and the language serialises concurrent first calls. It is
  // never deleted, so the pointer stays valid through static destruction at exit.
  static PosixFileIo* io = new PosixFileIo();  // stateless, never destroyed
  return io;
}

}  // namespace tarnwick::store
