// Key and certificate handling for the certificate manager: owning wrappers
// around OpenSSL objects, EC P-256 keys, certificate signing requests, and the
// key-plus-chain bundle that a TLS handshake presents.
//
// Every function here is a pure function of its arguments; they may be called
// from any thread. OpenSSL failures come back as Status values whose text
// names the step that failed.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/status.h"

namespace tarnwick::acme {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

// Returns `what` followed by the texts of OpenSSL's error queue for this
// thread, and clears that queue.
Status SslError(std::string_view what);

// A fresh EC P-256 private key.
Result<PKeyPtr> GenerateEcKey();

// PKCS#8 PEM text of a private key. This is key material: callers write it
// only to 0600 files and never log it.
Result<std::string> PrivateKeyToPem(EVP_PKEY* key);
// Parses the first private key in `pem`. Errors: "no private key in PEM".
Result<PKeyPtr> PrivateKeyFromPem(std::string_view pem);

// Whether `host` is a DNS host name this manager will order a certificate
// for: 1 to 253 characters, dot-separated labels of 1 to 63 letters, digits
// and hyphens, no label starting or ending with a hyphen. Such a name is also
// safe as a file name.
bool IsValidHostName(std::string_view host);

// DER of a certificate signing request for `host` (subjectAltName DNS:host,
// and commonName host when it fits in 64 characters), signed with `key`
// (SHA-256). Requires IsValidHostName(host).
Result<std::string> BuildCsr(EVP_PKEY* key, std::string_view host);

// Parses every certificate of a PEM chain, leaf first. Errors when there is
// none or one does not parse.
Result<std::vector<X509Ptr>> ParseCertChain(std::string_view pem);

// What a handshake presents for one host: the private key, the leaf and the
// intermediates, and the leaf's expiry. Immutable once built, so it may be
// shared between threads through a shared_ptr<const CertBundle>.
class CertBundle {
 public:
  // Checks that `chain` is not empty, that its leaf carries the public key of
  // `key` and names `host`, and that it is not yet expired at `now`.
  // Errors: "certificate does not match its key", "certificate is not for
  // <host>", "certificate expired".
  static Result<std::unique_ptr<CertBundle>> Create(PKeyPtr key, std::vector<X509Ptr> chain,
                                                    std::string_view host, std::time_t now);
  // Parses the key-then-chain PEM text written by ToPem().
  static Result<std::unique_ptr<CertBundle>> FromPem(std::string_view pem, std::string_view host,
                                                     std::time_t now);
  ~CertBundle();

  // The private key followed by the chain, all PEM. Contains key material.
  Result<std::string> ToPem() const;

  // Makes `ssl` present this certificate. Returns false on failure.
  bool UseOn(SSL* ssl) const;

  std::time_t not_before() const { return not_before_; }
  std::time_t not_after() const { return not_after_; }
  X509* leaf() const { return chain_.front().get(); }

 private:
  CertBundle(PKeyPtr key, std::vector<X509Ptr> chain, STACK_OF(X509) * intermediates,
             std::time_t not_before, std::time_t not_after);

  PKeyPtr key_;
  std::vector<X509Ptr> chain_;
  STACK_OF(X509) * intermediates_;  // owned; borrowed references into chain_ are up-ref'd
  std::time_t not_before_;
  std::time_t not_after_;
};

// The start and the end of the validity of `cert`, as seconds since the
// epoch.
Result<std::time_t> NotBefore(const X509* cert);
Result<std::time_t> NotAfter(const X509* cert);

}  // namespace tarnwick::acme
