/*
 * Stores and loads the files of the certificate directory with plain POSIX calls. ReadSmallFile
 * reads a whole file through an owning Fd, and WritePrivateFile writes through a mkostemp
 * temporary file that is synced, closed and then renamed over the target. Cache joins its
 * directory with a file name and creates the directory one prefix at a time. It turns the distinct
 * "not found" error of ReadSmallFile into either a new account key or "not cached". Host names
 * pass IsValidHostName before any path is built from them.
 */
#include "acme/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::acme {
namespace {

// Reads errno when called, so it must run before anything else can change errno; that is why each
// unlink below comes after it.
Status Errno(std::string_view what, const std::string& path) {
  return Status::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Owns a descriptor and closes it on scope exit; a negative value means none. Release hands the
// descriptor over so a caller can check the result of close itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NOFOLLOW makes opening a symbolic link fail instead of reading its target.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Callers compare this exact text to tell a missing file from other errors.
    if (errno == ENOENT) return Status::Error("not found");
    return Errno("cannot open", path);
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("cannot read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append, so at most one buffer past the limit is held; a file of 1 MiB
    // plus one byte fails.
    if (data.size() > kMaxCacheFileBytes) return Status::Error(path + " is too large");
  }
  return data;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  // A unique temporary name, so that concurrent writers never share one;
  // mkostemp creates it 0600.
  std::string tmp = path + ".tmp.XXXXXX";
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Errno("cannot create", tmp);
  size_t done = 0;
  // write may take fewer bytes than asked; the loop goes on from `done`, and EINTR retries the
  // same range.
  while (done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status st = Errno("cannot write", tmp);
      unlink(tmp.c_str());
      return st;
    }
    done += static_cast<size_t>(n);
  }
  // fsync makes the data durable before the rename points the name at it. close gets the released
  // descriptor so that its error is seen and Fd does not close it a second time.
  if (fsync(fd.get()) != 0 || close(fd.Release()) != 0) {
    Status st = Errno("cannot write", tmp);
    unlink(tmp.c_str());
    return st;
  }
  // rename replaces the target in one step, so a reader sees either the old file or the new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = Errno("cannot rename to", path);
    unlink(tmp.c_str());
    return st;
  }
  return Status::OK();
}

std::string Cache::Path(std::string_view name) const {
  std::string path = dir_;
  // A separator is added only when missing: "certs" and "certs/" both give "certs/account.key".
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string Cache::CertPath(std::string_view host) const {
  return Path(std::string(host) + std::string(kHostFileSuffix));
}

Status Cache::EnsureDir() const {
  if (dir_.empty()) return Status::Error("empty certificate cache directory");
  // Calls mkdir on each prefix that ends before a slash and on the whole path: "a/b/c" tries "a",
  // "a/b" and "a/b/c". Starting at 1 skips the empty prefix of an absolute path. EEXIST is
  // accepted, and the stat below rejects a final entry that exists but is not a directory.
  for (size_t pos = 1; pos <= dir_.size(); ++pos) {
    if (pos != dir_.size() && dir_[pos] != '/') continue;
    std::string prefix = dir_.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Errno("cannot create", prefix);
  }
  struct stat st;
  if (stat(dir_.c_str(), &st) != 0) return Errno("cannot stat", dir_);
  if (!S_ISDIR(st.st_mode)) return Status::Error(dir_ + " is not a directory");
  return Status::OK();
}

Result<PKeyPtr> Cache::LoadOrCreateAccountKey() const {
  const std::string path = Path(kAccountKeyFile);
  auto existing = ReadSmallFile(path);
  if (existing.ok()) {
    auto key = PrivateKeyFromPem(*existing);
    if (!key.ok()) return Status::Error("account key " + path + ": " + key.status().message());
    return std::move(key).value();
  }
  // Only a missing file leads to a new key; any other read error is returned and the file is left
  // as it is.
  if (existing.status().message() != "not found") return existing.status();
  ASSIGN_OR_RETURN(PKeyPtr key, GenerateEcKey());
  ASSIGN_OR_RETURN(std::string pem, PrivateKeyToPem(key.get()));
  // When the write fails, the new key is dropped and the error is returned.
  RETURN_IF_ERROR(WritePrivateFile(path, pem));
  return key;
}

Result<std::unique_ptr<CertBundle>> Cache::LoadCert(std::string_view host, std::time_t now) const {
  if (!IsValidHostName(host)) return Status::Error("invalid host name");
  auto data = ReadSmallFile(CertPath(host));
  if (!data.ok()) {
    // "not found" becomes "not cached", which callers can tell apart from an unusable file.
    if (data.status().message() == "not found") return Status::Error("not cached");
    return data.status();
  }
  auto bundle = CertBundle::FromPem(*data, host, now);
  if (!bundle.ok()) return Status::Error(CertPath(host) + ": " + bundle.status().message());
  return std::move(bundle).value();
}

Status Cache::StoreCert(std::string_view host, const CertBundle& bundle) const {
  if (!IsValidHostName(host)) return Status::Error("invalid host name");
  ASSIGN_OR_RETURN(std::string pem, bundle.ToPem());
  return WritePrivateFile(CertPath(host), pem);
}

}  // namespace tarnwick::acme
