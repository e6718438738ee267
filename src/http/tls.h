// TlsContext: the server side TLS settings shared by all connections of a
// server: certificates (from PEM files, or chosen per handshake by a
// certificate manager through the native handle) and the application
// protocols offered by ALPN.
//
// Thread safety: configure it before the server starts; afterwards it is
// only read (by OpenSSL, during handshakes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "util/status.h"

namespace boost::asio::ssl {
class context;
}

namespace tarnwick::http {

class TlsContext {
 public:
  // A server context with the TLS library's default versions and ciphers,
  // offering `alpn` (in the server's order of preference; the first one the
  // client also offers wins; a client offering none of them gets no ALPN
  // answer and speaks HTTP/1.1). Errors: OpenSSL's text.
  static Result<std::shared_ptr<TlsContext>> Create(
      std::vector<std::string> alpn = {"h2", "http/1.1"});
  ~TlsContext();

  // Loads a PEM certificate chain and its private key. Errors: "open
  // <file>: ..." or OpenSSL's text, also when the key does not match.
  Status LoadPemFiles(const std::string& cert_file, const std::string& key_file);

  // The underlying OpenSSL context, owned by this object; for a certificate
  // manager to install its per-handshake callback.
  SSL_CTX* native_handle();
  boost::asio::ssl::context& asio_context() { return *context_; }

 private:
  TlsContext() = default;
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);

  std::unique_ptr<boost::asio::ssl::context> context_;
  std::vector<std::string> alpn_;
};

}  // namespace tarnwick::http
