// The ACME protocol (RFC 8555) for one certificate: directory, nonces (with
// badNonce retries), account (terms accepted), one order per host name,
// HTTP-01 authorization, CSR and finalize, certificate download.
//
// Thread safety: a Client runs one order at a time on the calling thread and
// is not shared. Several Clients may run at once with the same account key.
// The ChallengeBoard and the Canceller are called from the client's thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "acme/crypto.h"
#include "acme/http_client.h"
#include "acme/sync.h"
#include "util/status.h"

namespace tarnwick::acme {

// Polling of authorizations and orders: the first wait, the growth cap, the
// bound on Retry-After, and how many polls one object gets.
inline constexpr std::chrono::milliseconds kFirstPollDelay{250};
inline constexpr std::chrono::seconds kMaxPollDelay{5};
inline constexpr std::chrono::seconds kMaxRetryAfter{30};
inline constexpr int kMaxPolls = 60;
// badNonce answers are retried this many times per request.
inline constexpr int kMaxBadNonceRetries = 8;

// Where the client publishes the answers to HTTP-01 challenges while the CA
// validates them.
class ChallengeBoard {
 public:
  virtual ~ChallengeBoard() = default;
  virtual void Publish(const std::string& token, const std::string& key_authorization) = 0;
  virtual void Withdraw(const std::string& token) = 0;
};

struct ClientOptions {
  std::string directory_url;
  std::string ca_file;  // empty: the system trust store
  std::string email;    // empty: no contact
};

class Client {
 public:
  // `account_key` (EC P-256), `board` and `cancel` are borrowed and must
  // outlive the client; `cancel` may be null.
  Client(ClientOptions options, EVP_PKEY* account_key, ChallengeBoard* board, Canceller* cancel);

  // Runs one order for `host` to its end: a new key, the certificate and
  // its chain. Requires IsValidHostName(host). Errors carry the step and,
  // for refusals, the CA's problem type and detail; "cancelled" after the
  // Canceller fired.
  Result<std::unique_ptr<CertBundle>> Obtain(const std::string& host);

 private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };
  struct Answer;

  Status LoadDirectory();
  Status EnsureAccount();
  // POSTs a JWS of `payload` (empty: POST-as-GET) to `url`, retrying
  // badNonce refusals. Returns the answer whatever its status.
  Result<HttpResponse> SignedPost(const std::string& url, const std::string& payload,
                                  std::string_view accept = {});
  // SignedPost that also requires a 2xx status and, unless `want_json` is
  // false, a JSON object body.
  Result<Answer> Call(std::string_view step, const std::string& url, const std::string& payload,
                      bool want_json = true, std::string_view accept = {});
  Status Authorize(const std::string& authz_url);
  // Polls `url` until its "status" is one of the `done` states (returns the
  // object) or a failed one (error).
  Result<Answer> PollUntil(std::string_view step, const std::string& url,
                           std::initializer_list<std::string_view> done);
  bool Sleep(std::chrono::steady_clock::duration d);

  ClientOptions options_;
  EVP_PKEY* account_key_;
  ChallengeBoard* board_;
  Canceller* cancel_;
  HttpClient http_;
  Directory directory_;
  bool have_directory_ = false;
  std::string nonce_;
  std::string account_url_;
};

}  // namespace tarnwick::acme
