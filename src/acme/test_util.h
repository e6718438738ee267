// Test helpers for the certificate manager: temporary folders, a throw-away
// certificate authority, free loopback ports, and a small loopback TLS
// server plus client for checking what a handshake presents.
//
// Thread safety: TlsServer runs its own accept thread; its methods may be
// called from the test thread while it runs. The other helpers are plain
// functions.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "acme/crypto.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::acme::testing {

using TempDir = tarnwick::testing::TempDir;

// A self-signed CA that issues certificates for tests.
struct TestCa {
  PKeyPtr key;
  X509Ptr cert;
};
TestCa MakeTestCa();
// A certificate for `host` (subjectAltName DNS and, for "localhost", also IP
// 127.0.0.1) with the public key of `key`, valid from `not_before` (0: one
// hour ago) until `not_after`, signed by `ca`.
X509Ptr IssueCert(const TestCa& ca, EVP_PKEY* key, const std::string& host, std::time_t not_after,
                  std::time_t not_before = 0);
std::string CertPem(X509* cert);
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// A socket listening on 127.0.0.1 at a free port (stored in *port); the
// caller closes it.
int ListenOnLoopback(int* port);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Accepts TLS connections on 127.0.0.1 with `ctx` (borrowed; must outlive the
// server) on its own thread, runs the server side of each handshake and then
// closes the connection.
class TlsServer {
 public:
  explicit TlsServer(SSL_CTX* ctx);
  ~TlsServer();
  int port() const { return port_; }

 private:
  void Loop();
  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct HandshakeResult {
  bool ok = false;
  std::string error;  // why it failed
  X509Ptr peer;       // the leaf the server presented
};
// Connects to 127.0.0.1:`port` and runs a TLS client handshake asking for
// `server_name` (none when empty). The server's certificate is not checked.
HandshakeResult Handshake(int port, const std::string& server_name);

// The first subjectAltName DNS entry of `cert`, or "".
std::string DnsName(X509* cert);
// The serial number of `cert` in hexadecimal.
std::string Serial(X509* cert);

}  // namespace tarnwick::acme::testing
