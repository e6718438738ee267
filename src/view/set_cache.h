// SetCache: the parsed template sets of the site, re-read when a file changes.
//
// A page is rendered from the files ViewDir + "/" + set + "/" + name (set is
// "desktop" or "mobile"; names are "layout.html" and the page's file). The
// cache keeps each parsed set together with the path, modification time
// (with nanoseconds), size and inode of every file it was parsed from. Each
// request stats the files again: when all match, the parsed set is reused
// and the page costs no reading or parsing; when any differs, the files are
// read and parsed anew, so a changed template shows on the next request.
// Sets that fail to load are not cached: the next request tries again.
//
// Thread safety: all methods may be called from any number of threads at
// once. The map of sets is guarded by mu_; its entries are immutable, so
// checking the files, reading and parsing happen outside the lock, and the
// returned sets are immutable.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/status.h"
#include "util/thread_annotations.h"
#include "view/template.h"
#include "view/value.h"

namespace tarnwick::view {

// Largest template file the cache reads.
inline constexpr size_t kMaxTemplateFileBytes = 4u << 20;
// Number of distinct (set, files) combinations kept; beyond it the cache
// starts over. Pages name their files in code, so this is never reached in
// normal operation.
inline constexpr size_t kMaxCachedSets = 256;

class SetCache {
 public:
  // `view_dir` is the folder that holds "desktop" and "mobile".
  explicit SetCache(std::string view_dir);

  SetCache(const SetCache&) = delete;
  SetCache& operator=(const SetCache&) = delete;

  // The parsed set of `files` (in order) of template set `set`.
  // Errors: "File path can not be empty " when `files` is empty; "bad
  // template name: <name>" for a set or file name that is empty, holds "/"
  // or starts with "."; "open <path>: <reason>" for a file that cannot be
  // read; "<file>:<line>: <what>" for a template that does not parse.
  // The returned set stays valid for as long as the caller holds it.
  Result<std::shared_ptr<const TemplateSet>> Get(std::string_view set,
                                                 const std::vector<std::string>& files);

  // Get(set, files), then runs its entry template on `data`, appending the
  // page to `out`. Errors: those of Get (nothing is appended) and of
  // TemplateSet::Execute (`out` holds the page up to the failure).
  Status Render(std::string_view set, const std::vector<std::string>& files, const Value& data,
                std::string* out);

 private:
  struct FileStamp {
    std::string path;
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
  };
  // Immutable once in the map; requests check it outside the lock.
  struct Entry {
    std::vector<FileStamp> stamps;
    std::shared_ptr<const TemplateSet> set;
  };

  static Result<FileStamp> Stat(const std::string& path);
  // True when every file of `entry` still has its stamp.
  static bool Unchanged(const Entry& entry);

  const std::string view_dir_;
  Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::view
