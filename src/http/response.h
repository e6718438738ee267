// Response: what a handler answers, built in memory and written by the
// server after the handler returns.
//
// The body is either `body` (a string) or, for static files, a byte range of
// an open file (`file`), which the server streams without loading it whole.
// The server adds Content-Length and Date; it drops the body of answers to
// HEAD and of 1xx, 204 and 304 answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/status.h"

namespace tarnwick::http {

struct Request;

// An open, read-only file descriptor; closed when the last owner lets go.
class File {
 public:
  // Takes ownership of `fd`.
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  // Reads up to `length` bytes at `offset` into `buf`, retrying on EINTR.
  // Returns the number of bytes read (0 at end of file). Errors: the system's
  // error text.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t length) const;

 private:
  int fd_;
};

struct FileRange {
  std::shared_ptr<const File> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;               // used when `file` is empty
  std::optional<FileRange> file;  // streamed body

  // Appends to the string body.
  void Write(std::string_view data) { body.append(data); }
  // Makes the body a range of `file`; the response shares ownership.
  void SetFile(std::shared_ptr<const File> f, uint64_t offset, uint64_t length);
  // Length of the body in bytes.
  uint64_t BodySize() const { return file ? file->length : body.size(); }

  // Replaces the answer with a plain-text error: `status`, content type
  // "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", body
  // `text` + "\n".
  void Error(int status, std::string_view text);
  // Answers `status` (3xx) with Location `url` exactly as given; for GET and
  // HEAD requests adds an HTML body linking to it.
  void Redirect(const Request& request, std::string_view url, int status);
};

// "Not Found" for 404 and so on; "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace tarnwick::http
