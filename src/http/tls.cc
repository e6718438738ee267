/*
 * Builds the server-side TLS context. Create wraps a boost::asio TLS server context, keeps the
 * ALPN list and registers SelectAlpn with the TlsContext itself as the callback argument, so each
 * handshake reads alpn_ from that object. LoadPemFiles then installs a certificate chain and its
 * key. It first checks that both files open, so a missing file gives an errno message rather than
 * OpenSSL's error queue text.
 */
#include "http/tls.h"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tarnwick::http {

namespace {

// The text of OpenSSL's oldest queued error, or `fallback`; clears the queue.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Status CheckReadable(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Status::Error("open " + file + ": " + std::strerror(errno));
  return Status::OK();
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Create(std::vector<std::string> alpn) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->alpn_ = std::move(alpn);
  try {
    ctx->context_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  // The callback's arg is the TlsContext, which is how the static SelectAlpn reaches this object's
  // alpn_ on every handshake.
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &TlsContext::SelectAlpn, ctx.get());
  return ctx;
}

TlsContext::~TlsContext() = default;

SSL_CTX* TlsContext::native_handle() { return context_->native_handle(); }

Status TlsContext::LoadPemFiles(const std::string& cert_file, const std::string& key_file) {
  RETURN_IF_ERROR(CheckReadable(cert_file));
  RETURN_IF_ERROR(CheckReadable(key_file));
  // Empties the error queue so that OpenSslError reports an error from the three calls below, not
  // one left by earlier code.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native_handle(), cert_file.c_str()) != 1) {
    return Status::Error("tls: " + cert_file + ": " + OpenSslError("cannot load certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(native_handle(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error("tls: " + key_file + ": " + OpenSslError("cannot load private key"));
  }
  // If nothing was queued, OpenSslError("") adds an empty text after the colon.
  if (SSL_CTX_check_private_key(native_handle()) != 1) {
    return Status::Error("tls: private key does not match certificate: " + OpenSslError(""));
  }
  return Status::OK();
}

// The outer loop walks the server's list and the inner loop walks the client's length-prefixed
// list, so the server's preference wins. Example: the client sends 8 "http/1.1" 2 "h2" (inlen 12).
// For "h2", the first entry has len 8, not 2, so i becomes 9. The next len is 2 and matches, so
// *out points at in + 10.
int TlsContext::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  for (const std::string& mine : self->alpn_) {
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int len = in[i];
      // An entry whose length runs past inlen ends the scan for this protocol, so nothing past the
      // buffer is read.
      if (i + 1 + len > inlen) break;
      if (len == mine.size() && std::memcmp(in + i + 1, mine.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // NOACK lets the handshake continue without an ALPN answer instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace tarnwick::http
