// Automatic certificates: an ACME (RFC 8555) client that obtains, caches and
// renews certificates for a fixed list of host names, answers HTTP-01
// challenges, and picks the certificate for each TLS handshake by SNI.
//
// Thread safety: a Manager is shared by the TLS handshakes of all connections,
// the challenge server and its own background threads; every public method
// may be called from any thread. A handshake for a whitelisted host whose
// certificate is not there yet blocks the thread that runs that handshake
// (the one inside SSL_accept / SSL_do_handshake) for up to kOnDemandWait while
// a background thread of the manager obtains the certificate.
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
// How long a handshake waits for a certificate obtained on demand. The order
// goes on in the background after that, and a later handshake gets it.
inline constexpr std::chrono::seconds kOnDemandWait{60};
// After a host's order failed, handshakes for it fail at once (and renewal
// waits) for this long instead of asking the CA again.
inline constexpr std::chrono::minutes kRetryAfterFailure{10};
// The renewal thread looks at the certificates at least this often.
inline constexpr std::chrono::hours kRenewCheckInterval{1};

struct ManagerOptions {
  std::string directory_url{kDefaultDirectoryUrl};
  // Certificates and the account key live here (created 0700, files 0600).
  std::string cache_dir = "certs";
  // Contact address of the account ("mailto:" + email); may be empty.
  std::string email;
  // Host whitelist: only these names get certificates. Entries are taken as
  // they are (no blanks removed); a client's server name matches an entry
  // when both are equal ignoring ASCII case. Entries that are not valid host
  // names are kept but never get a certificate.
  std::vector<std::string> hosts;
  // Extra PEM bundle trusted when talking to the ACME server (tests); empty
  // for the system's trust store.
  std::string ca_file;
  std::chrono::hours renew_before{kRenewBefore};
};

class Manager {
 public:
  // Creates the cache directory and the account key when missing, and loads
  // the cached certificates of the whitelisted hosts (unusable ones are
  // logged and skipped). Talks to no server. Errors: empty directory URL,
  // unreadable `ca_file`, a cache directory that cannot be created, an
  // account key file that exists but cannot be read (it is left as it is).
  static Result<std::unique_ptr<Manager>> Create(ManagerOptions options);
  virtual ~Manager() = default;

  // Makes `ctx` (a server context) choose its certificate per handshake from
  // this manager by the client's server name (a client-hello callback; the
  // context must not install another one). A name outside the whitelist, a
  // handshake without a server name, or a host whose certificate cannot be
  // obtained within kOnDemandWait fails the handshake. The manager must
  // outlive `ctx`. Errors: null `ctx`.
  virtual Status InstallOn(SSL_CTX* ctx) = 0;

  // The key authorization for an HTTP-01 challenge token that is pending,
  // or nullopt. Served at "/.well-known/acme-challenge/<token>".
  virtual std::optional<std::string> HttpChallenge(std::string_view token) = 0;

  // Starts the background renewal thread, which renews each cached
  // certificate `renew_before` its expiry; a no-op when it runs. Stop() ends
  // it and cancels the orders in progress (their handshakes fail), returning
  // once those threads have ended (promptly: transfers and waits are
  // cancelled). The manager stays usable: later handshakes may start new
  // orders and Start() may be called again. The destructor calls Stop().
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace tarnwick::acme
