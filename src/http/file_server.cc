/*
 * Serves the files below one root directory through a Handler. ServeFile normalises the request
 * path, redirects index.html requests and slash mismatches, and opens the target with OpenBeneath
 * relative to a descriptor of the root. It then branches: a directory gets its index.html through
 * ServeContent or a listing from DirList, and a regular file goes to ServeContent. ServeContent
 * sets Last-Modified and the type, answers conditional requests, narrows the body to one byte
 * range, and either copies the bytes into the response or hands the open file over for streaming.
 * Descriptors opened in ServeFile are held by an Fd or passed to a File, so early returns close
 * them.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "http/content_type.h"
#include "http/http_date.h"
#include "http/url.h"

namespace tarnwick::http {

namespace {

// Used to recognise requests naming index.html, which are redirected to their directory, and as
// the name passed to ServeContent so that an index is typed by its extension.
constexpr std::string_view kIndexPage = "/index.html";

// An owned descriptor for the duration of one request.
class Fd {
 public:
  // Holds -1 when empty. A move leaves the source empty, and move assignment swaps, so the
  // previous descriptor is closed by the moved-from object.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Passes the descriptor to a new owner, such as a File, after which this object no longer closes
  // it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `rel` (relative, no leading '/') below the directory `root_fd`;
// the kernel refuses any resolution step that would leave it. Returns the
// descriptor or -1 with errno set.
int OpenBeneath(int root_fd, const std::string& root, const std::string& rel) {
  // RESOLVE_BENEATH makes the kernel fail any resolution step that leaves root_fd, absolute
  // symlinks and ".." included. RESOLVE_NO_MAGICLINKS also refuses magic links.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  // Any result other than ENOSYS is final, whether success or a real error; only a kernel without
  // openat2 reaches the fallback.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: resolve the whole path and check that it stays.
  char resolved_root[PATH_MAX];
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved_root) == nullptr) return -1;
  std::string full = root + "/" + rel;
  if (::realpath(full.c_str(), resolved) == nullptr) return -1;
  std::string_view r(resolved_root), f(resolved);
  // The resolved path must equal the root or continue it at a '/'. With root "/srv/pub",
  // "/srv/public/x" matches the prefix but has 'i' at that position and is refused with EXDEV; a
  // root of "/" admits every path.
  if (f != r && (f.substr(0, r.size()) != r || (r != "/" && f[r.size()] != '/'))) {
    errno = EXDEV;
    return -1;
  }
  return ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Maps an errno from opening or stat to an answer. Every way a path can fail to resolve inside the
// root, including EXDEV and ELOOP from the beneath checks, gets the same 404.
void ErrorFromErrno(int err, Response& resp) {
  switch (err) {
    case EACCES:
    case EPERM:
      resp.Error(403, "403 Forbidden");
      break;
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // outside the root
    case ELOOP:
    case ENAMETOOLONG:
      resp.Error(404, "404 page not found");
      break;
    default:
      resp.Error(500, "500 Internal Server Error");
  }
}

// The last element of a cleaned path ("/a/b/" -> "b").
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The target is relative to the requested URL and the raw query is carried over, so "/site?a=1"
// redirects to "site/?a=1".
void LocalRedirect(const Request& req, Response& resp, const std::string& target) {
  std::string url = target;
  if (!req.raw_query.empty()) url += "?" + req.raw_query;
  resp.status = 301;
  resp.headers.Set("Location", url);
}

// Keeps whole seconds only, matching the one-second resolution of HTTP dates, so an
// If-Modified-Since copied from Last-Modified compares equal.
int64_t ModTime(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }

// Conditional request checks. Returns true when they answered the request.
bool CheckPreconditions(const Request& req, Response& resp, int64_t mtime) {
  if (mtime <= 0) return false;  // unknown time: no conditions apply
  // If-Match takes precedence over If-Unmodified-Since. It is not itself evaluated, so its
  // presence only turns the date check off.
  if (!req.headers.Has("If-Match")) {
    if (auto ius = ParseHttpDate(req.headers.Get("If-Unmodified-Since")); ius && mtime > *ius) {
      resp.status = 412;
      return true;
    }
  }
  // If-Modified-Since counts only for GET and HEAD without If-None-Match; the file counts as
  // unchanged when its time is at or before the given date.
  if (!req.headers.Has("If-None-Match") && (req.method == "GET" || req.method == "HEAD")) {
    if (auto ims = ParseHttpDate(req.headers.Get("If-Modified-Since")); ims && mtime <= *ims) {
      resp.status = 304;
      resp.headers.Set("Last-Modified", FormatHttpDate(mtime));
      return true;
    }
  }
  return false;
}

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// A limit of 19 digits keeps the value below 10^19, which fits in uint64_t (maximum about 1.8 ×
// 10^19), so the loop cannot overflow.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a Range header value against a body of `size` bytes.
RangeError ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  std::string_view rest = header.substr(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimBlanks(rest.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = TrimBlanks(spec.substr(0, dash));
      std::string_view last = TrimBlanks(spec.substr(dash + 1));
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // suffix range: the last `b` bytes
        if (!ParseUint(last, &b)) return RangeError::kInvalid;
        // "-0", and any suffix on an empty body, selects nothing.
        if (b == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the body means the whole body: "-100" on 10 bytes gives start 0
          // and length 10.
          b = std::min(b, size);
          ranges->push_back({size - b, b});
        }
      } else {
        if (!ParseUint(first, &a)) return RangeError::kInvalid;
        if (!last.empty() && (!ParseUint(last, &b) || b < a)) return RangeError::kInvalid;
        if (a >= size) {
          no_overlap = true;
        } else {
          // The end is clamped to the last byte: "5-100" on 10 bytes gives end 9, so start 5 and
          // length 5.
          uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          ranges->push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Unsatisfiable specs beside a satisfiable one are dropped, so "bytes=20-,0-1" on 10 bytes
  // yields only 0-1.
  if (no_overlap && ranges->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Whether an If-Range header lets the Range header apply. Only the date
// form can match: no entity tags are issued.
bool RangeApplies(const Request& req, int64_t mtime) {
  std::string_view if_range = req.headers.Get("If-Range");
  if (if_range.empty()) return true;
  std::optional<int64_t> t = ParseHttpDate(if_range);
  // The range applies only when the date equals the file time to the second; an unparseable value
  // or an unknown time serves the whole body.
  return t && mtime > 0 && *t == mtime;
}

void ServeContent(const Request& req, Response& resp, std::string_view name, const struct stat& st,
                  std::shared_ptr<const File> file) {
  const int64_t mtime = ModTime(st);
  // Set before the precondition checks, so a 412 still carries it.
  if (mtime > 0) resp.headers.Set("Last-Modified", FormatHttpDate(mtime));
  if (CheckPreconditions(req, resp, mtime)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  if (!resp.headers.Has("Content-Type")) {
    std::string_view type = TypeByExtension(name);
    if (type.empty()) {
      // Only the first kSniffLength bytes are read for sniffing, or the whole file if it is
      // smaller; a short read just sniffs fewer bytes.
      std::string head(std::min<uint64_t>(kSniffLength, size), '\0');
      Result<size_t> n = file->ReadAt(0, head.data(), head.size());
      if (!n.ok()) return resp.Error(500, "500 Internal Server Error");
      head.resize(*n);
      type = SniffContentType(head);
    }
    resp.headers.Set("Content-Type", std::string(type));
  }
  resp.headers.Set("Accept-Ranges", "bytes");

  uint64_t offset = 0;
  uint64_t length = size;
  std::string_view range_header = req.headers.Get("Range");
  if (!range_header.empty() && RangeApplies(req, mtime)) {
    std::vector<ByteRange> ranges;
    RangeError err = ParseRanges(range_header, size, &ranges);
    if (err != RangeError::kNone) {
      resp.headers.Del("Last-Modified");
      resp.headers.Del("Accept-Ranges");
      resp.Error(416, err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      resp.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // Several ranges are answered with the whole body, which a client
    // asking for ranges must accept.
    if (ranges.size() == 1) {
      offset = ranges[0].start;
      length = ranges[0].length;
      resp.status = 206;
      resp.headers.Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                            std::to_string(offset + length - 1) + "/" + std::to_string(size));
    }
  }

  // HEAD never reads the body. Only `length` is compared with the limit, so a small range of a
  // large file is still copied into memory.
  if (req.method == "HEAD" || length > kInMemoryFileSize) {
    resp.SetFile(std::move(file), offset, length);
    return;
  }
  // ReadAt may return fewer bytes than asked, so reading repeats until `length` bytes have
  // arrived, an error occurs, or a zero-byte read marks the end of the file.
  resp.body.resize(length);
  uint64_t done = 0;
  while (done < length) {
    Result<size_t> n = file->ReadAt(offset + done, resp.body.data() + done, length - done);
    if (!n.ok() || *n == 0) break;
    done += *n;
  }
  resp.body.resize(done);
  if (done != length) {
    // The file shrank between stat and read: send what a fresh stat would.
    resp.headers.Del("Content-Range");
    if (resp.status == 206) resp.status = 200;
  }
}

void DirList(const Request& req, Response& resp, int dir_fd, const struct stat& st) {
  const int64_t mtime = ModTime(st);
  // Preconditions run before Last-Modified is set here, so a 412 for a directory carries no
  // Last-Modified; a 304 gets it from CheckPreconditions.
  if (CheckPreconditions(req, resp, mtime)) return;
  if (mtime > 0) resp.headers.Set("Last-Modified", FormatHttpDate(mtime));
  // closedir closes the descriptor given to fdopendir, so a duplicate is used and dir_fd stays
  // with the caller's Fd, which closes it.
  int fd = ::dup(dir_fd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return resp.Error(500, "Error reading directory");
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the file system reports no entry type, fstatat without following symlinks decides, so a
    // symlink to a directory is listed without a trailing slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est;
      is_dir = ::fstatat(dir_fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    if (is_dir) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // std::string ordering sorts by byte value, so upper-case names come before lower-case ones.
  std::sort(names.begin(), names.end());
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  std::string& out = resp.body;
  out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    // The href is path-escaped and then HTML-escaped for the attribute, while the link text is
    // only HTML-escaped. For "a&b<c>.txt" this gives the href "a&amp;b%3Cc%3E.txt".
    out += "<a href=\"" + HtmlEscape(PathEscape(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
}

void ServeFile(const std::string& root, const Request& req, Response& resp) {
  std::string url = req.path;
  if (url.empty() || url[0] != '/') url.insert(url.begin(), '/');
  // Checked before any system call, because the C string passed to open would end at the NUL.
  if (url.find('\0') != std::string::npos) return resp.Error(400, "400 Bad Request");
  // Matched on the uncleaned path, so "/site/index.html" redirects to "./" before anything is
  // opened, even when the file is missing.
  if (url.size() >= kIndexPage.size() && url.compare(url.size() - kIndexPage.size(), kIndexPage.size(), kIndexPage) == 0) {
    return LocalRedirect(req, resp, "./");
  }
  const std::string name = CleanPath(url);
  // The root itself becomes "." because OpenBeneath takes a path relative to the root with no
  // leading '/'.
  std::string rel = name == "/" ? "." : name.substr(1);

  // O_PATH opens the root only as an anchor for openat2, without reading it; an empty root means
  // the working directory.
  Fd root_fd(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A root that exists but is not a directory is answered like a missing one, with 404.
  if (root_fd.get() < 0) return ErrorFromErrno(errno == ENOTDIR ? ENOENT : errno, resp);
  Fd fd(OpenBeneath(root_fd.get(), root, rel));
  if (fd.get() < 0) return ErrorFromErrno(errno, resp);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrorFromErrno(errno, resp);

  if (S_ISDIR(st.st_mode)) {
    // A directory asked for without the trailing slash is redirected to its own name plus '/', so
    // relative links in its page resolve below it.
    if (url.back() != '/') return LocalRedirect(req, resp, PathEscape(BaseName(url)) + "/");
    // The index is also opened beneath the root. If it cannot be opened or is not a regular file,
    // the request falls back to the listing.
    std::string index_rel = (rel == "." ? std::string() : rel + "/") + "index.html";
    Fd index_fd(OpenBeneath(root_fd.get(), root, index_rel));
    struct stat ist;
    if (index_fd.get() >= 0 && ::fstat(index_fd.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      // The descriptor moves into the File, which ServeContent may hand to the response for
      // streaming.
      auto file = std::make_shared<const File>(index_fd.release());
      return ServeContent(req, resp, kIndexPage, ist, std::move(file));
    }
    return DirList(req, resp, fd.get(), st);
  }
  // A file asked for with a trailing slash is sent to "../name", which from "/hello.txt/" resolves
  // to "/hello.txt".
  if (url.back() == '/') return LocalRedirect(req, resp, "../" + PathEscape(BaseName(url)));
  if (!S_ISREG(st.st_mode)) return resp.Error(404, "404 page not found");  // devices, fifos
  auto file = std::make_shared<const File>(fd.release());
  ServeContent(req, resp, name, st, std::move(file));
}

}  // namespace

// The root is captured by value and opened again for every request, so it may be created or
// replaced after the handler is built.
Handler FileServer(std::string root) {
  return [root = std::move(root)](Request& req, Response& resp) { ServeFile(root, req, resp); };
}

}  // namespace tarnwick::http
