// Connection sessions, internal to the server: what the HTTP/1.1 and HTTP/2
// sessions share (the server core, the connection registry, running a
// handler and preparing its answer).
//
// Thread safety: ServerCore is read-only after the server starts except for
// the registry (its own mutex) and `shutting_down` (atomic). A session runs
// on its own strand; only its BeginShutdown/ForceClose may be called from
// other threads, and they post to that strand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/handler.h"
#include "http/server.h"
#include "util/thread_annotations.h"

namespace tarnwick::http::internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// Bytes read from a socket at a time.
inline constexpr size_t kReadChunk = 16 << 10;
// Bytes of file body read and written at a time.
inline constexpr size_t kFileChunk = 64 << 10;
// How long a closing HTTP/1.1 connection keeps draining what the client
// still sends, so that the client sees the answer rather than a reset.
inline constexpr std::chrono::milliseconds kLingerTimeout{500};

class Session;

// The sessions alive on one server, for shutdown.
class Registry {
 public:
  uint64_t Add(std::weak_ptr<Session> session) EXCLUDES(mu_);
  void Remove(uint64_t id) EXCLUDES(mu_);
  std::vector<std::shared_ptr<Session>> Snapshot() EXCLUDES(mu_);
  // True when empty before `deadline`.
  bool WaitEmpty(Clock::time_point deadline) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable empty_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
};

struct ServerCore {
  ServerOptions options;
  Handler handler;
  net::thread_pool* workers = nullptr;  // owned by the server, outlives sessions' handlers
  Registry registry;
  std::atomic<bool> shutting_down{false};

  std::chrono::milliseconds idle_timeout() const {
    return options.idle_timeout.count() > 0 ? options.idle_timeout : options.read_timeout;
  }
};

class Session {
 public:
  explicit Session(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  virtual ~Session() {
    if (id_ != 0) core_->registry.Remove(id_);
  }
  // Finish the requests under way, then close. Any thread.
  virtual void BeginShutdown() = 0;
  // Close now. Any thread.
  virtual void ForceClose() = 0;

 protected:
  void Register(std::weak_ptr<Session> self) { id_ = core_->registry.Add(std::move(self)); }
  std::shared_ptr<ServerCore> core_;

 private:
  uint64_t id_ = 0;
};

// Runs the handler; an exception becomes a 500 answer.
void RunHandler(const ServerCore& core, Request& request, Response& response);

// Whether answers with this status carry a body.
bool StatusAllowsBody(int status);

// Prepares an answer for writing: sniffs a missing Content-Type of a
// non-empty body, drops a body the status does not allow.
void FinalizeResponse(Response& response);

// A header value with CR, LF and NUL replaced by blanks; false for a name
// that is not a valid token.
bool SanitizeField(std::string_view name, std::string* value);

// "ip:port" ("[ip]:port" for IPv6) of `endpoint`.
std::string EndpointText(const tcp::endpoint& endpoint);

// Starts serving an accepted connection (plain, or TLS: handshake first).
void StartPlainSession(std::shared_ptr<ServerCore> core, tcp::socket socket);
void StartTlsSession(std::shared_ptr<ServerCore> core, TlsStream stream);
// Starts HTTP/2 on a connection whose TLS handshake chose "h2".
void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote);

}  // namespace tarnwick::http::internal
