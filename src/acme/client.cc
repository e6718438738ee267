/*
 * Runs one ACME order, from the directory to a checked certificate bundle. Obtain first calls
 * LoadDirectory and EnsureAccount, which keep the directory URLs and the account URL in the
 * Client, so a later Obtain on the same Client skips both. It then creates the order, authorizes
 * each listed authorization, finalizes with a CSR for a fresh key and downloads the chain. Every
 * request goes through Call and SignedPost, which carry one Replay-Nonce in nonce_ from each
 * answer to the next request. All waits go through Sleep on the Canceller, so cancelling ends a
 * poll at once.
 */
#include "acme/client.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "acme/jws.h"

namespace tarnwick::acme {

using json = nlohmann::json;

namespace {

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view kPemChain = "application/pem-certificate-chain";

// Returns nullopt for a non-object, a missing member or a non-string, so callers can read answers
// of any shape without throwing.
std::optional<std::string> StringMember(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Problem document text (RFC 7807): "<type>: <detail>", or what is there.
std::string ProblemText(const HttpResponse& response) {
  // The non-throwing parse yields a discarded value for bad JSON; StringMember then finds nothing
  // and "no problem document" is returned.
  json doc = json::parse(response.body, nullptr, false);
  std::string type = StringMember(doc, "type").value_or("");
  std::string detail = StringMember(doc, "detail").value_or("");
  if (type.empty() && detail.empty()) return "no problem document";
  if (type.empty()) return detail;
  if (detail.empty()) return type;
  return type + ": " + detail;
}

bool IsBadNonce(const HttpResponse& response) {
  // Only a 400 whose type is badNonce counts; every other refusal goes back to the caller
  // unretried.
  if (response.status != 400) return false;
  json doc = json::parse(response.body, nullptr, false);
  return StringMember(doc, "type").value_or("") == kBadNonce;
}

// Challenge tokens are base64url (RFC 8555 section 8.3); anything else is
// refused before it reaches the challenge board.
bool IsValidToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& response) {
  std::string value = response.Header("retry-after");
  long seconds = 0;
  // Only a plain count of seconds is accepted: "12" gives 12 s, while "12s", "-1" or an HTTP date
  // give nullopt and the caller's own backoff applies. Larger values are cut to kMaxRetryAfter, so
  // 300 becomes 30 s.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
    return std::nullopt;
  }
  return std::min(std::chrono::seconds(seconds), std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter));
}

// Removes a published challenge answer however the authorization ends.
class PublishedToken {
 public:
  // Publishes in the constructor and withdraws in the destructor, so the answer is up for exactly
  // the object's scope, early returns included.
  PublishedToken(ChallengeBoard* board, std::string token, const std::string& key_authorization)
      : board_(board), token_(std::move(token)) {
    board_->Publish(token_, key_authorization);
  }
  ~PublishedToken() { board_->Withdraw(token_); }
  PublishedToken(const PublishedToken&) = delete;
  PublishedToken& operator=(const PublishedToken&) = delete;

 private:
  ChallengeBoard* board_;
  std::string token_;
};

}  // namespace

// The raw response, kept for headers such as Location, plus its parsed body. The body stays null
// when JSON was not asked for.
struct Client::Answer {
  HttpResponse response;
  json body;
};

Client::Client(ClientOptions options, EVP_PKEY* account_key, ChallengeBoard* board, Canceller* cancel)
    : options_(std::move(options)),
      account_key_(account_key),
      board_(board),
      cancel_(cancel),
      http_(options_.ca_file, cancel) {}

bool Client::Sleep(std::chrono::steady_clock::duration d) {
  // Without a Canceller, a local one that nothing fires does the waiting, so a false result still
  // only means cancellation.
  if (cancel_ == nullptr) {
    Canceller never;
    return never.SleepFor(d);
  }
  return cancel_->SleepFor(d);
}

Status Client::LoadDirectory() {
  // The directory is fetched once per Client; later calls reuse directory_.
  if (have_directory_) return Status::OK();
  ASSIGN_OR_RETURN(HttpResponse response, http_.Get(options_.directory_url));
  if (response.status != 200) {
    return Status::Error("acme: directory: HTTP " + std::to_string(response.status));
  }
  json doc = json::parse(response.body, nullptr, false);
  auto new_nonce = StringMember(doc, "newNonce");
  auto new_account = StringMember(doc, "newAccount");
  auto new_order = StringMember(doc, "newOrder");
  if (!new_nonce || !new_account || !new_order) {
    return Status::Error("acme: directory: not an ACME directory");
  }
  directory_ = {*new_nonce, *new_account, *new_order};
  // Set only after all three URLs were found, so a directory that was refused is fetched again on
  // the next Obtain.
  have_directory_ = true;
  return Status::OK();
}

Result<HttpResponse> Client::SignedPost(const std::string& url, const std::string& payload,
                                        std::string_view accept) {
  // Built once from account_url_, which is still empty while the new-account request itself is
  // signed.
  JwsKeyId key_id{account_url_};
  for (int attempt = 0;; ++attempt) {
    // The nonce left by the previous answer is reused. Only when none is held is a fresh one
    // fetched with HEAD on newNonce.
    if (nonce_.empty()) {
      ASSIGN_OR_RETURN(HttpResponse fresh, http_.Head(directory_.new_nonce));
      nonce_ = fresh.Header("replay-nonce");
      if (nonce_.empty()) return Status::Error("acme: new nonce: no Replay-Nonce header");
    }
    ASSIGN_OR_RETURN(std::string body, SignJws(account_key_, key_id, nonce_, url, payload));
    // Each nonce is used once. It is cleared before posting, so a failed transfer leaves none and
    // the next request fetches a fresh one.
    nonce_.clear();
    ASSIGN_OR_RETURN(HttpResponse response, http_.PostJose(url, body, accept));
    // Every answer's Replay-Nonce, refusals included, becomes the next nonce. badNonce is retried
    // with it while attempt < 8, so at most 9 posts are made per request.
    nonce_ = response.Header("replay-nonce");
    if (IsBadNonce(response) && attempt < kMaxBadNonceRetries) continue;
    return response;
  }
}

Result<Client::Answer> Client::Call(std::string_view step, const std::string& url,
                                    const std::string& payload, bool want_json,
                                    std::string_view accept) {
  ASSIGN_OR_RETURN(HttpResponse response, SignedPost(url, payload, accept));
  // Any status outside 2xx becomes an error that names the step and the CA's problem text, e.g.
  // "acme: new order: HTTP 403 <type>: <detail>".
  if (response.status < 200 || response.status > 299) {
    return Status::Error("acme: " + std::string(step) + ": HTTP " + std::to_string(response.status) +
                         " " + ProblemText(response));
  }
  Answer answer{std::move(response), json()};
  if (want_json) {
    answer.body = json::parse(answer.response.body, nullptr, false);
    if (!answer.body.is_object()) {
      return Status::Error("acme: " + std::string(step) + ": answer is not a JSON object");
    }
  }
  return answer;
}

Status Client::EnsureAccount() {
  if (!account_url_.empty()) return Status::OK();
  json request = {{"termsOfServiceAgreed", true}};
  if (!options_.email.empty()) request["contact"] = json::array({"mailto:" + options_.email});
  ASSIGN_OR_RETURN(Answer answer,
                   Call("new account", directory_.new_account,
                        request.dump(-1, ' ', false, json::error_handler_t::replace)));
  std::string location = answer.response.Header("location");
  if (location.empty()) return Status::Error("acme: new account: no account URL");
  // A missing status counts as valid. Any other value, such as "deactivated", is an error and
  // leaves account_url_ empty, so the next Obtain asks again.
  if (StringMember(answer.body, "status").value_or("valid") != "valid") {
    return Status::Error("acme: new account: account is " + *StringMember(answer.body, "status"));
  }
  account_url_ = location;
  return Status::OK();
}

Result<Client::Answer> Client::PollUntil(std::string_view step, const std::string& url,
                                         std::initializer_list<std::string_view> done) {
  // The wait starts at kFirstPollDelay and doubles after each poll up to kMaxPollDelay: 250 ms,
  // 500 ms, 1 s, 2 s, 4 s, then 5 s. A valid Retry-After replaces the wait for that one poll, but
  // the doubling goes on underneath.
  std::chrono::steady_clock::duration delay = kFirstPollDelay;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    // An empty payload makes each poll a POST-as-GET.
    ASSIGN_OR_RETURN(Answer answer, Call(step, url, ""));
    std::string status = StringMember(answer.body, "status").value_or("");
    if (std::find(done.begin(), done.end(), status) != done.end()) return answer;
    // pending, processing and ready mean still in progress unless they are listed in `done`. Any
    // other status, such as invalid, or a missing one ends the polling with an error.
    if (status != "pending" && status != "processing" && status != "ready") {
      std::string text = "acme: " + std::string(step) + ": status " + (status.empty() ? "missing" : status);
      // An authorization that failed names its reason in the challenge.
      if (answer.body.contains("challenges") && answer.body["challenges"].is_array()) {
        for (const json& challenge : answer.body["challenges"]) {
          // Only the first challenge that carries an error is added to the message.
          if (challenge.is_object() && challenge.contains("error")) {
            std::string type = StringMember(challenge["error"], "type").value_or("");
            std::string detail = StringMember(challenge["error"], "detail").value_or("");
            text += " (" + type + ": " + detail + ")";
            break;
          }
        }
      }
      return Status::Error(text);
    }
    std::chrono::steady_clock::duration wait = delay;
    if (auto retry_after = RetryAfter(answer.response)) wait = *retry_after;
    if (!Sleep(wait)) return Status::Error("cancelled");
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxPollDelay);
  }
  return Status::Error("acme: " + std::string(step) + ": still not done after " +
                       std::to_string(kMaxPolls) + " polls");
}

Status Client::Authorize(const std::string& authz_url) {
  ASSIGN_OR_RETURN(Answer authz, Call("authorization", authz_url, ""));
  std::string status = StringMember(authz.body, "status").value_or("");
  if (status == "valid") return Status::OK();
  if (status != "pending") return Status::Error("acme: authorization: status " + status);
  const json* http01 = nullptr;
  if (authz.body.contains("challenges") && authz.body["challenges"].is_array()) {
    for (const json& challenge : authz.body["challenges"]) {
      // If several http-01 challenges are listed, the last one is used.
      if (StringMember(challenge, "type").value_or("") == "http-01") http01 = &challenge;
    }
  }
  if (http01 == nullptr) return Status::Error("acme: authorization: no http-01 challenge offered");
  auto token = StringMember(*http01, "token");
  auto challenge_url = StringMember(*http01, "url");
  // The token is checked before it is published, because it becomes the key under which the answer
  // is served.
  if (!token || !IsValidToken(*token) || !challenge_url) {
    return Status::Error("acme: authorization: malformed http-01 challenge");
  }
  ASSIGN_OR_RETURN(std::string key_authorization, KeyAuthorization(*token, account_key_));
  // Published before the challenge is started, so the answer is there when the CA fetches it. It
  // is withdrawn when Authorize returns, whether it succeeds or fails.
  PublishedToken published(board_, *token, key_authorization);
  // A challenge that is already processing or valid is not started again; the authorization is
  // only polled.
  if (StringMember(*http01, "status").value_or("pending") == "pending") {
    ASSIGN_OR_RETURN(Answer started, Call("challenge", *challenge_url, "{}"));
    (void)started;
  }
  ASSIGN_OR_RETURN(Answer done, PollUntil("authorization", authz_url, {"valid"}));
  (void)done;
  return Status::OK();
}

Result<std::unique_ptr<CertBundle>> Client::Obtain(const std::string& host) {
  if (!IsValidHostName(host)) return Status::Error("invalid host name");
  RETURN_IF_ERROR(LoadDirectory());
  RETURN_IF_ERROR(EnsureAccount());

  json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", host}}})}};
  ASSIGN_OR_RETURN(Answer order, Call("new order", directory_.new_order, request.dump()));
  std::string order_url = order.response.Header("location");
  auto finalize_url = StringMember(order.body, "finalize");
  if (order_url.empty() || !finalize_url) return Status::Error("acme: new order: malformed order");
  std::string status = StringMember(order.body, "status").value_or("");
  // A pending order needs every authorization to succeed, in order, and then the order to reach
  // ready. The first failure ends Obtain.
  if (status == "pending") {
    if (!order.body.contains("authorizations") || !order.body["authorizations"].is_array()) {
      return Status::Error("acme: new order: no authorizations");
    }
    for (const json& authz : order.body["authorizations"]) {
      if (!authz.is_string()) return Status::Error("acme: new order: malformed authorization URL");
      RETURN_IF_ERROR(Authorize(authz.get<std::string>()));
    }
    ASSIGN_OR_RETURN(Answer ready, PollUntil("order", order_url, {"ready"}));
    (void)ready;
  } else if (status != "ready") {
    // "valid" would be an order finalized with a key this client never had.
    return Status::Error("acme: new order: status " + status);
  }

  // Every order gets a fresh certificate key. It signs the CSR and goes into the bundle together
  // with the downloaded chain.
  ASSIGN_OR_RETURN(PKeyPtr cert_key, GenerateEcKey());
  ASSIGN_OR_RETURN(std::string csr, BuildCsr(cert_key.get(), host));
  // The CSR bytes are sent base64url-encoded in the "csr" member.
  json finalize = {{"csr", Base64UrlEncode(csr)}};
  ASSIGN_OR_RETURN(Answer finalized, Call("finalize", *finalize_url, finalize.dump()));
  (void)finalized;
  // After finalize, the order is polled until valid, and only a valid order's "certificate" URL is
  // used.
  ASSIGN_OR_RETURN(Answer valid, PollUntil("order", order_url, {"valid"}));
  const std::string certificate_url = StringMember(valid.body, "certificate").value_or("");
  if (certificate_url.empty()) return Status::Error("acme: order: no certificate URL");

  // Fetched with the PEM-chain Accept type and want_json false, so the body is kept as text for
  // ParseCertChain.
  ASSIGN_OR_RETURN(Answer cert, Call("certificate", certificate_url, "", false, kPemChain));
  ASSIGN_OR_RETURN(std::vector<X509Ptr> chain, ParseCertChain(cert.response.body));
  // The bundle is checked against the host and the current time; a failure is reported under the
  // certificate step.
  auto bundle = CertBundle::Create(std::move(cert_key), std::move(chain), host, std::time(nullptr));
  if (!bundle.ok()) return Status::Error("acme: certificate: " + bundle.status().message());
  return std::move(bundle).value();
}

}  // namespace tarnwick::acme
