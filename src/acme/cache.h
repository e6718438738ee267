// The certificate cache directory: the ACME account key ("account.key") and
// one file per host name ("<host>.pem", the private key followed by the
// certificate chain). The directory is created 0700 and every file is written
// 0600, whole, through a temporary file and a rename, so a crash never
// leaves a half-written key.
//
// Thread safety: a Cache holds only its directory name; its methods may run
// concurrently. Two writers of the same file race benignly (each writes its
// own temporary file; the last rename wins and the file is whole).
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "acme/crypto.h"
#include "util/status.h"

namespace tarnwick::acme {

inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr std::string_view kHostFileSuffix = ".pem";
// Cache files are small; a larger one is not ours.
inline constexpr size_t kMaxCacheFileBytes = 1 << 20;

class Cache {
 public:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory (and missing parents) with mode 0700.
  Status EnsureDir() const;

  // The account key, created and stored on first use. A key file that
  // exists but cannot be read or parsed is an error and stays untouched.
  Result<PKeyPtr> LoadOrCreateAccountKey() const;

  // The stored certificate of `host` (requires IsValidHostName(host)),
  // checked as CertBundle::Create does at `now`. Errors: "not cached" when
  // there is no file, else why the file is unusable.
  Result<std::unique_ptr<CertBundle>> LoadCert(std::string_view host, std::time_t now) const;
  Status StoreCert(std::string_view host, const CertBundle& bundle) const;

  // The path of the file that holds `host`'s key and chain.
  std::string CertPath(std::string_view host) const;

 private:
  std::string Path(std::string_view name) const;

  std::string dir_;
};

// Reads a whole file of at most kMaxCacheFileBytes. Errors: "not found" when
// it does not exist, else the system's text.
Result<std::string> ReadSmallFile(const std::string& path);
// Writes `data` to `path` with mode 0600 through a unique temporary file
// beside it and a rename.
Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace tarnwick::acme
