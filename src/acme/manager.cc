/*
 * Serves TLS certificates for a fixed whitelist of host names. It picks one per handshake from the
 * client's server name, and obtains missing or due certificates through ACME orders on background
 * threads. Create checks the options, prepares the cache and account key, and loads cached
 * certificates. InstallOn hooks a client-hello callback into a TLS context, and that callback
 * calls CertificateFor, which may start an order and wait on job_changed_ until RunObtain records
 * a bundle or a failure. RenewLoop starts orders for certificates that fall due, all shared state
 * sits under mu_, and Stop cancels and joins every thread, after which Start may run again.
 */
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include "acme/acme.h"
#include "acme/cache.h"
#include "acme/client.h"
#include "acme/crypto.h"
#include "acme/sync.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace tarnwick::acme {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The renewal thread never checks more often than this.
constexpr std::chrono::minutes kMinRenewCheck{1};

// Lowers only ASCII letters, so comparisons ignore case without any locale effect, and other bytes
// pass unchanged; "A.Test" becomes "a.test".
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host_name of a server_name extension body (RFC 6066 section 3), or
// nullopt when it is malformed.
std::optional<std::string_view> HostNameOfExtension(const unsigned char* p, size_t len) {
  // Five bytes is the least a body can hold: a two-byte list length, a one-byte name type and a
  // two-byte name length.
  if (len < 5) return std::nullopt;
  size_t list_len = (size_t{p[0]} << 8) | p[1];
  // The list must fill the whole body after its own length field, and its first entry must be a
  // host name.
  if (list_len != len - 2 || p[2] != TLSEXT_NAMETYPE_host_name) return std::nullopt;
  size_t name_len = (size_t{p[3]} << 8) | p[4];
  // An empty name is rejected, as is one running past the body; a 10-byte body allows a name of at
  // most 5 bytes.
  if (name_len == 0 || name_len > len - 5) return std::nullopt;
  // The view points into OpenSSL's ClientHello buffer, so it is usable only during the callback.
  std::string_view name(reinterpret_cast<const char*>(p + 5), name_len);
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return name;
}

// Implements the public Manager interface and, privately, the ChallengeBoard through which order
// clients publish HTTP challenge answers that HttpChallenge then serves.
class ManagerImpl final : public Manager, private ChallengeBoard {
 public:
  // The whitelist is lowered once here, so FindHost only has to lower the incoming name. The
  // cancel token exists from the start, so orders begun before Start() can still be cancelled.
  ManagerImpl(ManagerOptions options, PKeyPtr account_key)
      : options_(std::move(options)),
        cache_(options_.cache_dir),
        account_key_(std::move(account_key)),
        cancel_(std::make_shared<Canceller>()) {
    for (const std::string& host : options_.hosts) hosts_.push_back(AsciiLower(host));
  }

  ~ManagerImpl() override { Stop(); }

  // A host without a cache entry is skipped quietly, and any other load error is logged. Either
  // way the host is left to be obtained on demand.
  void LoadCached() {
    const std::time_t now = std::time(nullptr);
    for (const std::string& host : hosts_) {
      if (!IsValidHostName(host)) continue;
      auto bundle = cache_.LoadCert(host, now);
      if (bundle.ok()) {
        MutexLock lock(mu_);
        certs_[host] = std::shared_ptr<const CertBundle>(std::move(bundle).value());
      } else if (bundle.status().message() != "not cached") {
        log::Println("acme: ignoring cached certificate of", host + ":", bundle.status().message());
      }
    }
  }

  Status InstallOn(SSL_CTX* ctx) override {
    if (ctx == nullptr) return Status::Error("acme: no TLS context");
    // The callback receives this manager as its argument on every handshake, so the manager must
    // outlive the context's use.
    SSL_CTX_set_client_hello_cb(ctx, &ManagerImpl::OnClientHello, this);
    return Status::OK();
  }

  // challenges_ uses a transparent comparator, so the string_view token is looked up without
  // building a std::string.
  std::optional<std::string> HttpChallenge(std::string_view token) override {
    MutexLock lock(mu_);
    auto it = challenges_.find(token);
    if (it == challenges_.end()) return std::nullopt;
    return it->second;
  }

  void Start() override {
    MutexLock lock(mu_);
    // A second Start while the renewer runs does nothing.
    if (renewer_.joinable()) return;
    // A failure to create the thread is only logged; cached certificates and on-demand orders
    // still work.
    try {
      renewer_ = std::thread(&ManagerImpl::RenewLoop, this, cancel_);
    } catch (const std::system_error& e) {
      log::Println("acme: cannot start the renewal thread:", e.what());
    }
  }

  // Threads are taken out under the lock but cancelled and joined outside it. An exiting RunObtain
  // locks mu_, so joining while holding mu_ would deadlock.
  void Stop() override {
    std::vector<std::thread> threads;
    std::shared_ptr<Canceller> cancelled;
    {
      MutexLock lock(mu_);
      cancelled = std::move(cancel_);
      cancel_ = std::make_shared<Canceller>();
      if (renewer_.joinable()) threads.push_back(std::move(renewer_));
      for (auto& [host, job] : jobs_) threads.push_back(std::move(job.thread));
      // With their job gone, waiting handshakes that had seen it running return its failure or
      // "order cancelled".
      jobs_.clear();
      job_changed_.NotifyAll();  // waiting handshakes see their order gone
    }
    cancelled->Cancel();
    for (std::thread& t : threads) t.join();
  }

 private:
  // Holds one order per host. id tells this order apart from a later one for the same host, and
  // the order's own thread sets done just before it returns.
  struct Job {
    uint64_t id = 0;
    std::thread thread;
    bool done = false;
  };
  // Records the last failed order of a host; at is on the steady clock and throttles retries.
  struct Failure {
    SteadyTime at;
    Status status;
  };

  static int OnClientHello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<ManagerImpl*>(arg);
    const unsigned char* ext = nullptr;
    size_t ext_len = 0;
    std::optional<std::string_view> name;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &ext_len) == 1) {
      name = HostNameOfExtension(ext, ext_len);
    }
    // A missing or malformed server_name is refused as an unrecognized name, so a handshake
    // without SNI always fails.
    if (!name) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // This may block the handshake thread for up to kOnDemandWait while an order runs, and it sets
    // *alert itself.
    auto bundle = self->CertificateFor(*name, alert);
    if (!bundle.ok()) return SSL_CLIENT_HELLO_ERROR;
    if (!(*bundle)->UseOn(ssl)) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // The whitelisted, valid host that `server_name` names, or nullopt.
  std::optional<std::string> FindHost(std::string_view server_name) const {
    // Lowering comes before validation, so "A.Test" matches "a.test". A trailing dot or a blank is
    // not stripped, so such names find no entry.
    std::string name = AsciiLower(server_name);
    if (!IsValidHostName(name)) return std::nullopt;
    if (std::find(hosts_.begin(), hosts_.end(), name) == hosts_.end()) return std::nullopt;
    return name;
  }

  // This pause keeps handshakes and the renewer from restarting a failing order over and over.
  bool RecentlyFailed(const std::string& host, SteadyTime now) const REQUIRES(mu_) {
    auto it = failures_.find(host);
    return it != failures_.end() && now - it->second.at < kRetryAfterFailure;
  }

  // An entry with done set is only waiting to be joined and counts as not running.
  bool JobRunning(const std::string& host) const REQUIRES(mu_) {
    auto it = jobs_.find(host);
    return it != jobs_.end() && !it->second.done;
  }

  // Starts an order for `host` on a thread of its own unless one runs.
  // Returns the id of the running order, or nullopt when no thread could be
  // started (recorded as the host's failure).
  std::optional<uint64_t> StartObtain(const std::string& host) REQUIRES(mu_) {
    auto it = jobs_.find(host);
    if (it != jobs_.end()) {
      if (!it->second.done) return it->second.id;
      // Finished: its thread has nothing left to do but return.
      it->second.thread.join();
      // Joining cannot block for long, because done is set just before RunObtain returns.
      jobs_.erase(it);
    }
    // Ids only grow, so RunObtain can tell its own jobs_ entry from a newer order's.
    const uint64_t id = ++last_job_id_;
    try {
      // The thread holds its own reference to the current token, so a Stop that replaces cancel_
      // still cancels it.
      std::thread thread(&ManagerImpl::RunObtain, this, host, id, cancel_);
      // The entry is written after the thread starts. This is safe because the thread needs mu_,
      // held here, to look for it.
      Job& job = jobs_[host];
      job.id = id;
      job.thread = std::move(thread);
    } catch (const std::system_error& e) {
      failures_[host] = Failure{std::chrono::steady_clock::now(),
                                Status::Error(std::string("acme: cannot start an order: ") + e.what())};
      return std::nullopt;
    }
    return id;
  }

  Result<std::shared_ptr<const CertBundle>> CertificateFor(std::string_view server_name, int* alert) {
    std::optional<std::string> found = FindHost(server_name);
    if (!found) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return Status::Error("acme: host not allowed");
    }
    const std::string& host = *found;
    *alert = SSL_AD_INTERNAL_ERROR;
    const SteadyTime deadline = std::chrono::steady_clock::now() + kOnDemandWait;
    std::optional<uint64_t> waited;
    MutexLock lock(mu_);
    // Each pass re-reads every map from scratch, since the wait below releases mu_ and anything
    // may have changed.
    while (true) {
      const std::time_t now = std::time(nullptr);
      const SteadyTime steady_now = std::chrono::steady_clock::now();
      auto cert = certs_.find(host);
      // A certificate that is still unexpired is served even when due; its renewal runs in the
      // background.
      if (cert != certs_.end() && cert->second->not_after() > now) {
        // Renew early when the renewal thread is not running or is late.
        if (IsDue(*cert->second, now) && !JobRunning(host) && !RecentlyFailed(host, steady_now)) {
          StartObtain(host);
        }
        return cert->second;
      }
      auto job = jobs_.find(host);
      if (job != jobs_.end() && !job->second.done) {
        // waited records that an order was seen running, so that order's end decides the result
        // instead of a new order being started.
        waited = job->second.id;
      } else {
        // The order this handshake waited for has ended without a valid certificate. Return its
        // recorded failure, or "cancelled" when Stop ended it and nothing was recorded.
        if (waited) {
          auto failure = failures_.find(host);
          return failure != failures_.end() ? failure->second.status
                                            : Status::Error("acme: order cancelled");
        }
        // Within the retry pause, the last failure is returned instead of starting a new order.
        if (RecentlyFailed(host, steady_now)) return failures_.find(host)->second.status;
        waited = StartObtain(host);
        // StartObtain has recorded the thread-start failure, so this lookup finds an entry.
        if (!waited) return failures_.find(host)->second.status;
      }
      if (steady_now >= deadline) return Status::Error("acme: timed out waiting for a certificate");
      // Wakes when RunObtain or Stop notifies, or at the deadline; the next pass then returns the
      // certificate or times out.
      job_changed_.WaitUntil(mu_, deadline);
    }
  }

  // When `cert` is renewed: `renew_before` its expiry, but no later than
  // two thirds into its life, so that a short-lived certificate is not due
  // again the moment it arrives.
  std::time_t DueAt(const CertBundle& cert) const {
    // With renew_before at 30 days, a 90-day certificate gets a margin of min(30, 30) = 30 days. A
    // 6-day certificate gets min(30, 2) = 2 days, so it falls due 4 days in.
    const std::time_t margin = std::min<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(options_.renew_before).count(),
        (cert.not_after() - cert.not_before()) / 3);
    return cert.not_after() - margin;
  }
  bool IsDue(const CertBundle& cert, std::time_t now) const { return now >= DueAt(cert); }

  // The network work runs without mu_; the result is then published under mu_ and waiters are
  // woken.
  void RunObtain(std::string host, uint64_t id, std::shared_ptr<Canceller> cancel) {
    Client client({options_.directory_url, options_.ca_file, options_.email}, account_key_.get(), this,
                  cancel.get());
    auto result = client.Obtain(host);
    std::shared_ptr<const CertBundle> bundle;
    if (result.ok()) {
      bundle = std::shared_ptr<const CertBundle>(std::move(result).value());
      // A cache write failure is only logged, and the certificate is still served from memory.
      Status stored = cache_.StoreCert(host, *bundle);
      if (!stored.ok()) log::Println("acme: cannot cache the certificate of", host + ":", stored.message());
      log::Println("acme: obtained a certificate for", host);
    } else if (!cancel->cancelled()) {
      log::Println("acme: cannot obtain a certificate for", host + ":", result.status().message());
    }
    MutexLock lock(mu_);
    if (bundle) {
      certs_[host] = bundle;
      failures_.erase(host);
    } else if (!cancel->cancelled()) {
      failures_[host] = Failure{std::chrono::steady_clock::now(), result.status()};
    }
    auto it = jobs_.find(host);
    // Only this order's own entry is marked done. After Stop, jobs_ may be empty or hold a newer
    // order for the host.
    if (it != jobs_.end() && it->second.id == id) it->second.done = true;
    job_changed_.NotifyAll();
  }

  // Sleeps until the earliest due time among cached certificates, capped at kRenewCheckInterval
  // with a floor of kMinRenewCheck, and starts orders for due hosts.
  void RenewLoop(std::shared_ptr<Canceller> cancel) {
    while (true) {
      std::chrono::seconds next = kRenewCheckInterval;
      {
        MutexLock lock(mu_);
        const std::time_t now = std::time(nullptr);
        const SteadyTime steady_now = std::chrono::steady_clock::now();
        for (const auto& [host, cert] : certs_) {
          if (IsDue(*cert, now)) {
            if (!JobRunning(host) && !RecentlyFailed(host, steady_now)) StartObtain(host);
          } else {
            // A certificate due in 90 s shortens the sleep to 90 s, while one due in 10 s is
            // raised to the one-minute floor below.
            next = std::min(next, std::chrono::seconds(DueAt(*cert) - now));
          }
        }
      }
      next = std::max<std::chrono::seconds>(next, kMinRenewCheck);
      // SleepFor returns false once the token is cancelled, which ends the loop so that Stop's
      // join returns.
      if (!cancel->SleepFor(next)) return;
    }
  }

  void Publish(const std::string& token, const std::string& key_authorization) override {
    MutexLock lock(mu_);
    // A later answer for the same token replaces the earlier one.
    challenges_[token] = key_authorization;
  }

  void Withdraw(const std::string& token) override {
    MutexLock lock(mu_);
    challenges_.erase(token);
  }

  const ManagerOptions options_;
  const Cache cache_;
  const PKeyPtr account_key_;  // used read-only by the order threads
  std::vector<std::string> hosts_;  // the whitelist, lower case; fixed after construction

  Mutex mu_;
  CondVar job_changed_;  // an order ended or was cancelled
  // Shared pointers let a handshake keep using a bundle after a renewal has replaced it in the
  // map.
  std::map<std::string, std::shared_ptr<const CertBundle>> certs_ GUARDED_BY(mu_);
  // Finished entries stay until the next StartObtain for the host joins them, or until Stop does.
  std::map<std::string, Job> jobs_ GUARDED_BY(mu_);
  // A host's failure is erased when an order for it succeeds.
  std::map<std::string, Failure> failures_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> challenges_ GUARDED_BY(mu_);
  uint64_t last_job_id_ GUARDED_BY(mu_) = 0;
  // Handed to every order and the renewal thread; Stop() fires it and puts a
  // fresh one in its place.
  std::shared_ptr<Canceller> cancel_ GUARDED_BY(mu_);
  std::thread renewer_ GUARDED_BY(mu_);
};

}  // namespace

// Options, cache directory and account key are all checked before the manager is built, so a
// returned manager always holds its key. No thread runs until Start or a handshake.
Result<std::unique_ptr<Manager>> Manager::Create(ManagerOptions options) {
  if (options.directory_url.empty()) return Status::Error("acme: empty directory URL");
  // An empty ca_file is allowed, but a named one must be readable now.
  if (!options.ca_file.empty() && access(options.ca_file.c_str(), R_OK) != 0) {
    return Status::Error("acme: cannot read CA file " + options.ca_file);
  }
  Cache cache(options.cache_dir);
  Status dir = cache.EnsureDir();
  if (!dir.ok()) return Status::Error("acme: " + dir.message());
  auto key = cache.LoadOrCreateAccountKey();
  if (!key.ok()) return Status::Error("acme: " + key.status().message());
  auto manager = std::make_unique<ManagerImpl>(std::move(options), std::move(key).value());
  manager->LoadCached();
  return std::unique_ptr<Manager>(std::move(manager));
}

}  // namespace tarnwick::acme
