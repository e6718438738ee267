/*
 * Implements the certificate-manager test helpers on OpenSSL and POSIX sockets. NewCert builds an
 * unsigned certificate skeleton that MakeTestCa turns into a self-signed CA and IssueCert into a
 * leaf signed by that CA, with AddExt attaching the X.509v3 extensions in between.
 * ListenOnLoopback binds a kernel-chosen loopback port and is used by FreeLoopbackPort and
 * TlsServer, whose accept thread pairs with Handshake on the client side. Both sides bound their
 * sockets with the same 90-second timeouts. DnsName and Serial read back what a handshake
 * presented.
 */
#include "acme/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::acme::testing {
namespace {

// Bounds a test handshake on either side.
constexpr int kSocketTimeoutSeconds = 90;

void SetTimeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  // Receive and send timeouts make a stalled peer fail the blocking SSL call instead of hanging
  // the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the issuer and subject set, extensions that refer to either certificate can be built from
  // them. No configuration database is attached, so values cannot name config sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // In this void helper ASSERT_NE returns early, so an unparsable extension is recorded as a test
  // failure and left off the certificate.
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, std::time_t not_after, std::time_t not_before = 0) {
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which is needed for the extensions added later.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // 63 random bits keep the serial positive and below 2^63. The top bit is not forced, so a serial
  // may be shorter.
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // A zero not_before means one hour before now, so the certificate is already valid when it is
  // checked right away.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before != 0 ? not_before : std::time(nullptr) - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The result is unsigned and has no issuer; MakeTestCa and IssueCert set both.
  return cert;
}

}  // namespace

TestCa MakeTestCa() {
  TestCa ca;
  ca.key = std::move(GenerateEcKey()).value();
  ca.cert = NewCert(ca.key.get(), "tarnwick test CA", std::time(nullptr) + 86400 * 365);
  // Issuer equals subject and the CA is its own extension issuer, which makes it self-signed. It
  // is valid for 365 days.
  X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
  AddExt(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  EXPECT_GT(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()), 0);
  return ca;
}

X509Ptr IssueCert(const TestCa& ca, EVP_PKEY* key, const std::string& host, std::time_t not_after,
                  std::time_t not_before) {
  X509Ptr cert = NewCert(key, host, not_after, not_before);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  std::string san = "DNS:" + host;
  if (host == "localhost") san += ",IP:127.0.0.1";
  AddExt(cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
  AddExt(cert.get(), ca.cert.get(), NID_basic_constraints, "CA:FALSE");
  EXPECT_GT(X509_sign(cert.get(), ca.key.get(), EVP_sha256()), 0);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  // trunc replaces any existing file rather than appending.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing or unreadable file leaves the stream empty, and the result is then "".
  ss << in.rdbuf();
  return ss.str();
}

int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The address is zeroed, so port 0 lets the kernel pick a free port, which getsockname then
  // reports.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  int port = 0;
  // The listening socket is closed at once. The port is then free again, and nothing listens on it
  // unless another socket takes it.
  close(ListenOnLoopback(&port));
  return port;
}

TlsServer::TlsServer(SSL_CTX* ctx) : ctx_(ctx) {
  // A peer that gives up mid-handshake must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread(&TlsServer::Loop, this);
}

TlsServer::~TlsServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void TlsServer::Loop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms poll timeout lets the destructor's stop_ take effect quickly when idle. A
    // handshake already in progress can still take up to the socket timeout.
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetTimeouts(fd);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Connections are served one at a time. The server side only completes the handshake and shuts
    // down; no application data is exchanged.
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    // Clears errors from a failed handshake so they do not linger in this thread's OpenSSL error
    // queue.
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }
}

HandshakeResult Handshake(int port, const std::string& server_name) {
  HandshakeResult result;
  std::signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    result.error = "connect failed";
    return result;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // With an empty name no SNI extension is sent, which lets tests exercise the no-name path.
  if (!server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  // The fresh client context is left with its default settings, so the server certificate is not
  // verified and any certificate completes the handshake.
  if (SSL_connect(ssl) == 1) {
    result.ok = true;
    // SSL_get1_peer_certificate returns its own reference, which result.peer now owns past
    // SSL_free.
    result.peer.reset(SSL_get1_peer_certificate(ssl));
    SSL_shutdown(ssl);
  } else {
    result.error = SslError("handshake").message();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return result;
}

std::string DnsName(X509* cert) {
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Only DNS entries count, and the first one wins. A certificate without subjectAltName leaves
    // names null, skips the loop and gives "".
    if (name->type == GEN_DNS) {
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                 ASN1_STRING_length(name->d.dNSName));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  // BN_bn2hex writes upper-case hex digits without leading zeros. Two serials therefore compare
  // equal only when their numbers are equal.
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

}  // namespace tarnwick::acme::testing
