// Automatic certificates: an ACME (RFC 8555) client that obtains, caches and
// renews certificates for a fixed list of host names, answers HTTP-01
// challenges, and picks the certificate for each TLS handshake by SNI.
//
// Thread safety: a Manager is shared by the TLS handshakes of all connections,
// the challenge server and its own renewal thread; every public method may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "util/status.h"

namespace tarnwick::acme {

inline constexpr std::string_view kDefaultDirectoryUrl =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::chrono::hours kRenewBefore{24 * 30};

struct ManagerOptions {
  std::string directory_url{kDefaultDirectoryUrl};
  // Certificates and the account key live here (created 0700, files 0600).
  std::string cache_dir = "certs";
  // Contact address of the account; may be empty.
  std::string email;
  // Host whitelist: only these names get certificates.
  std::vector<std::string> hosts;
  // Extra PEM bundle trusted when talking to the ACME server (tests); empty
  // for the system's trust store.
  std::string ca_file;
  std::chrono::hours renew_before{kRenewBefore};
};

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> Create(ManagerOptions options);
  virtual ~Manager() = default;

  // Makes `ctx` (a server context) choose its certificate per handshake from
  // this manager by the client's server name. A name outside the whitelist,
  // or one whose certificate cannot be obtained, fails the handshake. The
  // manager must outlive `ctx`.
  virtual Status InstallOn(SSL_CTX* ctx) = 0;

  // The key authorization for an HTTP-01 challenge token that is pending,
  // or nullopt. Served at "/.well-known/acme-challenge/<token>".
  virtual std::optional<std::string> HttpChallenge(std::string_view token) = 0;

  // Starts / stops the background renewal thread.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace tarnwick::acme
