/*
 * Caches parsed template sets keyed by set name and ordered file names, and parses them again when
 * any file's stat stamp changes. Get checks the names, copies the entry out under mu_ and compares
 * the stamps without holding the lock. On a miss or a change it stats, reads and parses every
 * file, then stores a new entry under the lock. Render executes the set that Get returns.
 */
#include "view/set_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::view {
namespace {

// Rejects empty names, a leading dot (so "." and ".."), any slash and an embedded NUL, so a name
// cannot leave the set's folder.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status OpenError(const std::string& path, int err) {
  return Status::Error("open " + path + ": " + std::strerror(err));
}

// Reads the whole file at `path`.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(path, errno);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append: a file of exactly kMaxTemplateFileBytes (4194304 bytes) is
    // accepted, and a larger one fails after at most one more buffer.
    if (text.size() > kMaxTemplateFileBytes) {
      ::close(fd);
      return Status::Error("read " + path + ": larger than " +
                           std::to_string(kMaxTemplateFileBytes) + " bytes");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

SetCache::SetCache(std::string view_dir) : view_dir_(std::move(view_dir)) {}

Result<SetCache::FileStamp> SetCache::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OpenError(path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  FileStamp stamp;
  stamp.path = path;
  stamp.mtime = st.st_mtim;
  stamp.size = st.st_size;
  stamp.inode = st.st_ino;
  return stamp;
}

bool SetCache::Unchanged(const Entry& entry) {
  for (const FileStamp& stamp : entry.stamps) {
    struct stat st;
    // A missing or non-regular file counts as changed, so Get reloads and reports the error
    // instead of serving the old set.
    if (::stat(stamp.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Nanoseconds and the inode catch a rewrite within the same second, or a rename over the file
    // with equal time and size.
    if (st.st_mtim.tv_sec != stamp.mtime.tv_sec || st.st_mtim.tv_nsec != stamp.mtime.tv_nsec ||
        st.st_size != stamp.size || st.st_ino != stamp.inode) {
      return false;
    }
  }
  return true;
}

Result<std::shared_ptr<const TemplateSet>> SetCache::Get(std::string_view set,
                                                         const std::vector<std::string>& files) {
  if (files.empty()) return Status::Error("File path can not be empty ");
  if (!IsPlainName(set)) return Status::Error("bad template name: " + std::string(set));
  // E.g. "desktop\nlayout.html\nindex.html"; the same files in another order form another entry.
  std::string key(set);
  for (const std::string& name : files) {
    if (!IsPlainName(name)) return Status::Error("bad template name: " + name);
    key += '\n';
    key += name;
  }
  // The usual case: the set is cached and its files are unchanged. The
  // entry holds the paths, so this costs one stat per file and nothing else.
  std::shared_ptr<const Entry> cached;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    // The copied pointer keeps the entry alive after unlocking, even if another request replaces
    // it.
    if (it != entries_.end()) cached = it->second;
  }
  if (cached != nullptr && Unchanged(*cached)) return cached->set;

  // Load the files. Stat before reading: if a file changes while it is
  // read, the stamp is the older one and the next request parses the file
  // again.
  std::string folder = view_dir_ + "/" + std::string(set) + "/";
  auto entry = std::make_shared<Entry>();
  entry->stamps.reserve(files.size());
  for (const std::string& name : files) {
    // Any failure returns before the map is touched, leaving any older entry in place.
    ASSIGN_OR_RETURN(FileStamp stamp, Stat(folder + name));
    entry->stamps.push_back(std::move(stamp));
  }
  std::vector<TemplateSet::File> sources;
  sources.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    ASSIGN_OR_RETURN(std::string text, ReadFile(entry->stamps[i].path));
    sources.push_back(TemplateSet::File{files[i], std::move(text)});
  }
  ASSIGN_OR_RETURN(entry->set, TemplateSet::Parse(sources));
  // Taken before the move below, which leaves entry empty.
  std::shared_ptr<const TemplateSet> parsed = entry->set;
  MutexLock lock(mu_);
  // Only a new key clears the map: with 256 entries, a 257th distinct key leaves just one.
  if (entries_.size() >= kMaxCachedSets && entries_.find(key) == entries_.end()) entries_.clear();
  entries_[key] = std::move(entry);
  return parsed;
}

Status SetCache::Render(std::string_view set, const std::vector<std::string>& files,
                        const Value& data, std::string* out) {
  ASSIGN_OR_RETURN(std::shared_ptr<const TemplateSet> parsed, Get(set, files));
  return parsed->Execute(data, out);
}

}  // namespace tarnwick::view
