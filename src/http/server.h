// Server: an HTTP/1.1 server on plain TCP, or HTTP/1.1 and HTTP/2 (chosen
// by ALPN) over TLS, running one Handler for every request.
//
// Connections are served by a few I/O threads (asynchronous; a slow or
// stalled client costs a timer, not a thread). Each complete request, body
// included, is handed to a fixed pool of worker threads, where the handler
// may block; its answer is written back by the I/O threads.
//
// Limits: a request (line, headers and body) must arrive within
// `read_timeout` of its first byte, an idle keep-alive connection is closed
// after `idle_timeout`, and an answer must be written within
// `write_timeout` (for HTTP/2: each batch of frames). Oversized headers get
// 431, oversized bodies 413, malformed requests 400; each of these closes
// the HTTP/1.1 connection.
//
// Thread safety: Start and Shutdown may be called from any one thread; the
// handler is called concurrently from the worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/tls.h"
#include "util/status.h"

namespace tarnwick::http {

inline constexpr std::chrono::milliseconds kDefaultReadTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{10000};
inline constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
inline constexpr uint64_t kDefaultMaxBodyBytes = 32 << 20;
// Handlers block on database commits, so there are more workers than cores.
inline constexpr int kDefaultWorkerThreads = 16;
inline constexpr int kDefaultIoThreads = 2;
// Concurrent HTTP/2 streams a client may open on one connection.
inline constexpr uint32_t kMaxConcurrentStreams = 100;

struct ServerOptions {
  // Address to bind; "" is every interface (IPv6 and IPv4 where possible).
  std::string host;
  // TCP port; 0 lets the system pick one (see Server::port()).
  uint16_t port = 0;
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
  // Keep-alive wait for the next request; zero means `read_timeout`.
  std::chrono::milliseconds idle_timeout{0};
  // Bytes of request line plus header fields (HTTP/2: of the header list).
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  int worker_threads = kDefaultWorkerThreads;
  int io_threads = kDefaultIoThreads;
  // Serve TLS with these settings; null serves plain HTTP/1.1.
  std::shared_ptr<TlsContext> tls{};
};

class Server {
 public:
  // Binds and listens, without serving yet. Errors: "listen tcp
  // <host>:<port>: <reason>" (port taken, bad address ...).
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  // Closes every connection at once and waits for the threads; waits for
  // handlers still running too.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  uint16_t port() const;

  // Starts the I/O and worker threads and accepts connections. Call once.
  void Start();

  // Graceful shutdown: stops accepting, closes idle connections, lets
  // running requests finish and closes their connections after the answer.
  // Returns OK when every connection ended before `deadline`; otherwise
  // closes the remaining ones and returns "shutdown deadline exceeded"
  // (handlers still running then finish in the background; their answers are
  // dropped). Call at most once.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http
