// Test helpers for code that serves HTTP: a temporary folder, a libcurl
// client, a raw TCP client and a self-signed test certificate. Test-only
// (library tarnwick_http_testing); nothing here is used by the server.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/status.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::http::testing {

using TempDir = tarnwick::testing::TempDir;

struct FetchOptions {
  std::string method;                // default GET (POST when body is set)
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool http2 = false;                // ask for h2 over TLS (CURL_HTTP_VERSION_2TLS)
  std::string ca_file;               // trust this PEM for https://localhost
  bool accept_gzip = false;          // send Accept-Encoding: gzip, do not decode
  long timeout_ms = 10000;
  long max_recv_speed = 0;           // bytes per second, 0 = unlimited
};

struct FetchResult {
  int curl_code = 0;                 // CURLcode; 0 = transfer completed
  std::string error;
  long status = 0;
  long http_version = 0;             // 11 or 20 (10 for HTTP/1.0)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // First value of header `name` (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  int HeaderCount(const std::string& name) const;
};

// One request with libcurl. For https://localhost URLs the name resolves to
// 127.0.0.1.
FetchResult Fetch(const std::string& url, const FetchOptions& options = {});

// Several requests at once on one connection where the protocol allows it
// (HTTP/2 multiplexing); results in the order of `urls`.
std::vector<FetchResult> FetchAll(const std::vector<std::string>& urls, const FetchOptions& options = {});

// Writes a self-signed EC certificate for "localhost" and 127.0.0.1 (also
// usable as its own CA) and its private key as PEM files.
Status WriteTestCertificate(const std::string& cert_file, const std::string& key_file);

// A plain TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string ReadUntilClose(std::chrono::milliseconds timeout);
  // Reads until `count` complete HTTP/1.1 answers with Content-Length have
  // arrived, the peer closes or `timeout` passes.
  std::string ReadAnswers(int count, std::chrono::milliseconds timeout);
  // True when the peer closes within `timeout` (data read meanwhile is dropped).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// gunzip of a gzip stream; "" when it is not one.
std::string Gunzip(const std::string& data);

}  // namespace tarnwick::http::testing
