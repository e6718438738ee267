/*
 * Implements Server through Impl, which owns the worker pool, the Boost.Asio io_context run by the
 * I/O threads, and a listening acceptor on its own strand. Listen builds Impl and binds; Start
 * then launches the I/O threads and the accept loop. Each accepted socket gets a fresh strand and
 * becomes a plain or TLS session sharing one ServerCore, which holds the options, handler, worker
 * pool and session registry. Shutdown and the destructor stop accepting on the acceptor's strand,
 * then act on a snapshot of the registered sessions.
 */
#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <thread>
#include <vector>

#include "http/session.h"
#include "util/log.h"

namespace tarnwick::http {

using internal::Clock;
using internal::ServerCore;
using internal::tcp;
namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Pause before accepting again after the system refused a connection
// (out of file descriptors and the like).
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

class Server::Impl {
 public:
  // The acceptor and retry timer share one strand, so accept completions, timer waits and the
  // posted CloseAcceptor run one at a time. A worker_threads value below 1 becomes 1.
  Impl(ServerOptions options, Handler handler)
      : workers_(static_cast<size_t>(std::max(1, options.worker_threads))),
        acceptor_(net::make_strand(io_)),
        retry_timer_(acceptor_.get_executor()) {
    // Sessions receive this shared_ptr. core_->workers points at workers_, which Impl owns.
    core_ = std::make_shared<ServerCore>();
    core_->options = std::move(options);
    core_->handler = std::move(handler);
    core_->workers = &workers_;
  }

  ~Impl() {
    // Without an earlier Shutdown, connections are force-closed rather than drained.
    if (started_ && !stopped_) {
      core_->shutting_down = true;
      net::post(acceptor_.get_executor(), [this] { CloseAcceptor(); });
      for (auto& s : core_->registry.Snapshot()) s->ForceClose();
    }
    // Joining the pool waits for running handlers. Dropping the work guard and stopping io_ then
    // lets each io_threads_ thread return from run().
    workers_.join();
    work_.reset();
    io_.stop();
    for (std::thread& t : io_threads_) t.join();
  }

  Status Bind() {
    const ServerOptions& o = core_->options;
    std::string where = o.host + ":" + std::to_string(o.port);
    error_code ec;
    tcp::endpoint endpoint;
    // An empty host first tries one IPv6 socket that also accepts IPv4. If opening it or clearing
    // v6_only fails, it falls back to IPv4 "any" on the same port.
    if (o.host.empty()) {
      endpoint = tcp::endpoint(net::ip::address_v6::any(), o.port);
      acceptor_.open(endpoint.protocol(), ec);
      if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
      if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        endpoint = tcp::endpoint(net::ip::address_v4::any(), o.port);
        ec.clear();
        acceptor_.open(endpoint.protocol(), ec);
      }
    } else {
      net::ip::address address = net::ip::make_address(o.host, ec);
      if (ec) return Status::Error("listen tcp " + where + ": invalid address");
      endpoint = tcp::endpoint(address, o.port);
      acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return Status::Error("listen tcp " + where + ": socket: " + ec.message());
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return Status::Error("listen tcp " + where + ": bind: " + ec.message());
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error("listen tcp " + where + ": listen: " + ec.message());
    // With port 0 in the options, this reads back the port the system chose.
    port_ = acceptor_.local_endpoint(ec).port();
    return Status::OK();
  }

  uint16_t port() const { return port_; }

  void Start() {
    if (started_) return;
    started_ = true;
    // The work guard keeps run() from returning while no operation is pending.
    work_.emplace(io_.get_executor());
    // Posting makes the first accept start on the acceptor's strand.
    net::post(acceptor_.get_executor(), [this] { Accept(); });
    int threads = std::max(1, core_->options.io_threads);
    for (int i = 0; i < threads; ++i) {
      io_threads_.emplace_back([this] { io_.run(); });
    }
  }

  Status Shutdown(Clock::time_point deadline) {
    // Returns OK at once if the server was never started or has already been shut down.
    if (!started_ || stopped_) return Status::OK();
    stopped_ = true;
    core_->shutting_down = true;
    net::post(acceptor_.get_executor(), [this] { CloseAcceptor(); });
    // Iterating a snapshot lets the registry change while sessions are told to stop.
    for (auto& s : core_->registry.Snapshot()) s->BeginShutdown();
    if (core_->registry.WaitEmpty(deadline)) return Status::OK();
    for (auto& s : core_->registry.Snapshot()) s->ForceClose();
    return Status::Error("shutdown deadline exceeded");
  }

 private:
  void CloseAcceptor() {
    error_code ec;
    acceptor_.close(ec);
    // Cancelling the timer ends a pending accept retry; its handler sees an error or a closed
    // acceptor and does not re-arm.
    retry_timer_.cancel();
  }

  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](error_code ec, tcp::socket socket) {
      // operation_aborted or a closed acceptor means CloseAcceptor ran, so the loop ends without
      // re-arming.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Other accept errors wait kAcceptRetryDelay before retrying, instead of looping at once
        // on the same failure.
        retry_timer_.expires_after(kAcceptRetryDelay);
        retry_timer_.async_wait([this](error_code ec) {
          if (!ec && acceptor_.is_open()) Accept();
        });
        return;
      }
      OnAccept(std::move(socket));
      // Re-armed only after handing off the socket, so at most one accept is outstanding.
      Accept();
    });
  }

  void OnAccept(tcp::socket socket) {
    error_code ec;
    // Disables Nagle's algorithm; if setting the option fails, the connection proceeds anyway.
    socket.set_option(tcp::no_delay(true), ec);
    if (core_->options.tls) {
      // The TLS stream wraps the socket with the Boost.Asio SSL context held by the shared
      // TlsContext.
      internal::StartTlsSession(core_, internal::TlsStream(std::move(socket), core_->options.tls->asio_context()));
    } else {
      internal::StartPlainSession(core_, std::move(socket));
    }
  }

  // The acceptor and its retry timer live on one strand.
  // Declared first so that they are destroyed last.
  net::thread_pool workers_;
  net::io_context io_;
  std::shared_ptr<ServerCore> core_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  uint16_t port_ = 0;
  // started_ and stopped_ are touched only by Start, Shutdown and the destructor, which the header
  // restricts to one calling thread.
  bool started_ = false;
  bool stopped_ = false;
};

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // Binding happens before any Server exists, so a bind error destroys Impl with started_ false,
  // and the destructor skips the shutdown path.
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  RETURN_IF_ERROR(impl->Bind());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
uint16_t Server::port() const { return impl_->port(); }
void Server::Start() { impl_->Start(); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

}  // namespace tarnwick::http
