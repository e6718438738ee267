// The HTTPS transport of the ACME client: one libcurl handle that sends GET,
// HEAD and POST requests to the certificate authority with bounded connect
// and overall times, verified TLS, no redirects and a cap on answer sizes.
//
// Thread safety: an HttpClient is used by one thread at a time (it owns one
// curl handle). The Canceller it is given may be triggered from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/sync.h"
#include "util/status.h"

namespace tarnwick::acme {

inline constexpr std::chrono::seconds kHttpConnectTimeout{10};
inline constexpr std::chrono::seconds kHttpRequestTimeout{30};
// The largest answer body kept; certificate chains are a few KiB.
inline constexpr size_t kMaxHttpResponseBytes = 1 << 20;
inline constexpr size_t kMaxHttpHeaderBytes = 64 << 10;

struct HttpResponse {
  long status = 0;
  std::string body;
  // Header values by lower-case name; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;

  // The value of header `name` (lower case), or "".
  std::string Header(const std::string& name) const;
};

class HttpClient {
 public:
  // `ca_file`: PEM bundle to trust instead of the system store when not
  // empty. `cancel` (may be null) must outlive the client; once cancelled,
  // transfers in progress abort and new ones fail at once with "cancelled".
  HttpClient(std::string ca_file, Canceller* cancel);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Only https URLs are fetched. Any HTTP status is a successful Result; the
  // errors are transport failures ("<method> <url>: <curl's text>", also for
  // timeouts and TLS verification), "<method> <url>: answer too large" and
  // "cancelled".
  Result<HttpResponse> Get(const std::string& url);
  Result<HttpResponse> Head(const std::string& url);
  // POSTs `body` as "application/jose+json"; `accept` is sent as Accept
  // when not empty.
  Result<HttpResponse> PostJose(const std::string& url, const std::string& body,
                                std::string_view accept = {});

 private:
  struct Transfer;
  Result<HttpResponse> Perform(const std::string& url, std::string_view method,
                               const std::string* body, std::string_view accept);

  std::string ca_file_;
  Canceller* cancel_;
  void* curl_;  // CURL*, owned
};

}  // namespace tarnwick::acme
