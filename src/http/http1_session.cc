// HTTP/1.1 over plain TCP or TLS: one request at a time per connection.
// Pipelined requests wait in the read buffer until the answer before them
// has been written.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <array>
#include <optional>

#include "http/http_date.h"
#include "http/session.h"
#include "http/url.h"

namespace tarnwick::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// Converts Beast's string_view into std::string_view without copying the characters.
std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The status line and header block of `response`.
std::string SerializeHead(const Response& response, uint64_t content_length, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  std::string_view reason = StatusText(response.status);
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  // Framing fields set by the handler are dropped here and written below from the session's own
  // values, so Content-Length, Date and Connection always match what is actually sent.
  for (const auto& [name, value] : response.headers.fields()) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection") ||
        EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Date")) {
      continue;
    }
    std::string v = value;
    // A field that SanitizeField rejects is left out entirely.
    if (!SanitizeField(name, &v)) continue;
    out += name;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // Statuses for which StatusAllowsBody is false get no Content-Length at all.
  if (StatusAllowsBody(response.status)) {
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n";
  }
  out += "Date: ";
  out += CurrentHttpDate();
  out += "\r\n";
  // Keep-alive is the HTTP/1.1 default, so only closing is announced.
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// A complete plain-text error answer that closes the connection.
std::string ErrorAnswer(int status) {
  // For 431 the text is "431 Request Header Fields Too Large", 35 bytes, which is both the body
  // and its Content-Length.
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace

// Handles one connection, over either a plain socket or a TLS stream. Callbacks run on the
// stream's executor, and the handler runs on the worker pool while the state is kHandling and the
// timer is disarmed. A single timer is re-armed for each phase: handshake, idle, reading, writing
// and lingering.
template <class Stream>
class Http1Session : public Session, public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Session(std::shared_ptr<ServerCore> core, Stream stream)
      : Session(std::move(core)), stream_(std::move(stream)), timer_(stream_.get_executor()) {
    error_code ec;
    // The error_code overload keeps a disconnected peer from throwing; remote_ then holds whatever
    // EndpointText makes of the empty endpoint.
    remote_ = EndpointText(beast::get_lowest_layer(stream_).remote_endpoint(ec));
  }

  void Start() {
    // Registration uses a weak pointer, so only pending operations keep the session alive.
    Register(this->weak_from_this());
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->Handshake();
      } else {
        self->ReadRequest();
      }
    });
  }

  void BeginShutdown() override {
    // Posting keeps every state change on the stream's executor, whichever thread calls this.
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnShutdown(); });
  }
  void ForceClose() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  void Handshake() {
    if constexpr (kTls) {
      state_ = State::kHandshake;
      // The TLS handshake is bounded by the read timeout.
      ArmTimer(core_->options.read_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    }
  }

  void OnHandshake(error_code ec) {
    if constexpr (kTls) {
      if (state_ == State::kClosed) return;
      if (ec) return Close();
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      // proto is null when ALPN chose nothing, so the length is forced to 0.
      if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
        DisarmTimer();
        // Setting kClosed makes every pending callback of this object return at once, so Close
        // never touches the moved-from stream.
        state_ = State::kClosed;  // the stream now belongs to the HTTP/2 session
        StartHttp2Session(core_, std::move(stream_), remote_);
        return;
      }
      ReadRequest();
    }
  }

  void OnShutdown() {
    shutting_down_ = true;
    // A connection in the middle of a request is not closed here; shutting_down_ makes that
    // exchange the last one.
    if (state_ == State::kIdle || state_ == State::kHandshake) Close();
  }

  void ReadRequest() {
    if (state_ == State::kClosed) return;
    // During shutdown, pipelined bytes already in buffer_ are still served. OnHandled then turns
    // keep-alive off, so that request is the last.
    if (shutting_down_ || core_->shutting_down.load()) {
      shutting_down_ = true;
      if (buffer_.size() == 0) return Close();
    }
    // A fresh parser is made for each request because a Beast parser handles only one message.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(core_->options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(core_->options.max_body_bytes);
    // Eager parsing lets a single put consume the body along with the header when both are
    // buffered.
    parser_->eager(true);
    continue_sent_ = false;
    // Buffered pipelined bytes mean a request has already begun, so the read timeout applies
    // rather than the idle timeout.
    if (buffer_.size() > 0) {
      state_ = State::kReading;
      ArmTimer(core_->options.read_timeout);
    } else {
      state_ = State::kIdle;
      ArmTimer(core_->idle_timeout());
    }
    Parse();
  }

  void Parse() {
    while (buffer_.size() > 0) {
      error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      // need_more only means the buffer holds part of a message; reading continues.
      if (ec == bhttp::error::need_more) break;
      if (ec) return FailRequest(ec);
      if (parser_->is_done()) return OnRequest();
      // A zero-byte advance with no error and no finished message would loop forever, so more
      // input is read.
      if (n == 0) break;
    }
    // 100 Continue is sent at most once per request, and only when the client has sent no body
    // bytes yet.
    if (parser_->is_header_done() && !continue_sent_ && buffer_.size() == 0) {
      continue_sent_ = true;
      auto& msg = parser_->get();
      if (msg.version() >= 11 && EqualsIgnoreCase(View(msg[bhttp::field::expect]), "100-continue")) {
        // The static string outlives the asynchronous write that points into it.
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(kContinue),
                         [self = this->shared_from_this()](error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->ReadMore();
                         });
        return;
      }
    }
    ReadMore();
  }

  void ReadMore() {
    if (state_ == State::kClosed) return;
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(error_code ec, size_t n) {
    if (state_ == State::kClosed) return;
    if (ec) return Close();  // end of stream, reset or timeout: nothing to answer
    buffer_.commit(n);
    // The timer is re-armed only on the idle-to-reading change. The read timeout therefore bounds
    // the whole request from its first byte, not each read.
    if (state_ == State::kIdle) {
      state_ = State::kReading;
      ArmTimer(core_->options.read_timeout);
    }
    Parse();
  }

  void FailRequest(error_code ec) {
    int status = 400;
    // Beast's header limit maps to 431 and its body limit to 413; every other parse error gets
    // 400.
    if (ec == bhttp::error::header_limit) status = 431;
    if (ec == bhttp::error::body_limit) status = 413;
    WriteAndClose(ErrorAnswer(status));
  }

  void WriteAndClose(std::string answer) {
    state_ = State::kWriting;
    ArmTimer(core_->options.write_timeout);
    // out_ holds the answer until the write completes. After it, Linger is used rather than an
    // abrupt close.
    out_ = std::move(answer);
    net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void OnRequest() {
    auto msg = parser_->release();
    parser_.reset();
    request_ = std::make_shared<Request>();
    response_ = std::make_shared<Response>();
    Request& req = *request_;
    req.method = std::string(View(msg.method_string()));
    req.target = std::string(View(msg.target()));
    // Every version other than 1.0 is treated as 1.1.
    req.version = msg.version() == 10 ? 10 : 11;
    req.tls = kTls;
    req.remote_addr = remote_;
    for (const auto& field : msg) {
      req.headers.Add(std::string(View(field.name_string())), std::string(View(field.value())));
    }
    std::vector<std::string_view> hosts = req.headers.Values("Host");
    // Two Host fields, or none in an HTTP/1.1 request, get a 400.
    if (hosts.size() > 1 || (hosts.empty() && req.version == 11)) {
      return WriteAndClose(ErrorAnswer(400));
    }
    if (!hosts.empty()) req.host = std::string(hosts[0]);
    std::string_view target = req.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      // absolute-form: the authority in the target names the host
      std::string_view rest = target.substr(target.find("//") + 2);
      size_t slash = rest.find_first_of("/?");
      req.host = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (target[0] == '?') target = "/";  // "http://h?x" has an empty path
    }
    // The asterisk form is accepted only with OPTIONS.
    if (req.method == "OPTIONS" && target == "*") {
      req.path = req.raw_path = "*";
    } else {
      // An origin-form target must start with '/'.
      if (target.empty() || target[0] != '/') return WriteAndClose(ErrorAnswer(400));
      auto [raw_path, raw_query] = SplitTarget(target);
      Result<std::string> path = PercentDecode(raw_path);
      if (!path.ok()) return WriteAndClose(ErrorAnswer(400));
      req.path = std::move(*path);
      req.raw_path = std::string(raw_path);
      req.raw_query = std::string(raw_query);
    }
    req.body = std::move(msg.body());
    // Beast decides keep-alive from the version and the Connection field.
    keep_alive_ = msg.keep_alive();
    head_only_ = req.method == "HEAD";

    state_ = State::kHandling;
    // The handler may block for as long as it needs; no timer runs while it does.
    DisarmTimer();
    // self keeps the session alive while the worker holds it. The result is posted back so that
    // the writing happens on the stream's executor.
    net::post(*core_->workers, [self = this->shared_from_this()] {
      RunHandler(*self->core_, *self->request_, *self->response_);
      net::post(self->stream_.get_executor(), [self] { self->OnHandled(); });
    });
  }

  void OnHandled() {
    // ForceClose may have run while the handler was busy; its answer is then dropped.
    if (state_ == State::kClosed) return;
    Response& resp = *response_;
    FinalizeResponse(resp);
    if (shutting_down_ || core_->shutting_down.load()) {
      shutting_down_ = true;
      keep_alive_ = false;
    }
    // A handler can end the connection by setting "Connection: close". SerializeHead drops that
    // field and writes it back from keep_alive_.
    if (EqualsIgnoreCase(resp.headers.Get("Connection"), "close")) keep_alive_ = false;
    uint64_t length = resp.BodySize();
    out_ = SerializeHead(resp, length, keep_alive_);
    file_left_ = 0;
    // The head and an in-memory body go out in one gathered write. A file body follows in chunks
    // from OnWritten. For HEAD the Content-Length is sent but no body.
    std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::const_buffer()};
    if (!head_only_ && length > 0) {
      if (resp.file) {
        file_offset_ = resp.file->offset;
        file_left_ = resp.file->length;
      } else {
        buffers[1] = net::buffer(resp.body);
      }
    }
    state_ = State::kWriting;
    ArmTimer(core_->options.write_timeout);
    net::async_write(stream_, buffers, [self = this->shared_from_this()](error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) return Close();
    if (file_left_ > 0) {
      // Each chunk is at most kFileChunk bytes, and the buffer is reused for every chunk.
      file_buf_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, file_left_)));
      Result<size_t> n = response_->file->file->ReadAt(file_offset_, file_buf_.data(), file_buf_.size());
      // The Content-Length is already sent, so closing is the only way to tell the client the body
      // fell short.
      if (!n.ok() || *n == 0) return Close();  // the file shrank: the length sent is now wrong
      file_offset_ += *n;
      file_left_ -= *n;
      net::async_write(stream_, net::buffer(file_buf_.data(), *n),
                       [self = this->shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
      return;
    }
    request_.reset();
    response_.reset();
    file_buf_.clear();
    // The chunk buffer is released so that idle keep-alive connections do not hold its memory.
    file_buf_.shrink_to_fit();
    if (!keep_alive_) return Linger();
    ReadRequest();
  }

  // Half-closes and drains the client's further bytes for a short while, so
  // that it reads the last answer rather than a connection reset.
  void Linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kLingering;
    error_code ec;
    // Only the sending side of the TCP socket beneath any TLS layer is shut down; reading goes on
    // in Drain until kLingerTimeout closes it.
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(kLingerTimeout);
    Drain();
  }

  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(drain_buf_), [self = this->shared_from_this()](error_code ec, size_t) {
          // Drained bytes are read from the raw socket and discarded. An error, end of stream or a
          // close ends draining.
          if (ec || self->state_ == State::kClosed) return self->Close();
          self->Drain();
        });
  }

  void Close() {
    // Close runs only once; shutdown and close errors are ignored.
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    DisarmTimer();
    error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void ArmTimer(std::chrono::milliseconds timeout) {
    // expires_after cancels the previous wait, and that wait's handler then sees a future expiry
    // in OnTimer and does nothing.
    timer_.expires_after(timeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->OnTimer(ec); });
  }
  // Setting the expiry to the far future cancels the pending wait without arming a new one.
  void DisarmTimer() { timer_.expires_at(Clock::time_point::max()); }

  // The error code is ignored; the expiry check tells a real timeout from a cancelled or replaced
  // wait.
  void OnTimer(error_code) {
    if (state_ == State::kClosed) return;
    if (timer_.expiry() > Clock::now()) return;  // re-armed or disarmed meanwhile
    Close();
  }

  Stream stream_;
  net::steady_timer timer_;
  std::string remote_;
  State state_ = State::kIdle;
  bool shutting_down_ = false;
  bool continue_sent_ = false;
  bool keep_alive_ = true;
  bool head_only_ = false;
  // buffer_ keeps bytes across requests, so pipelined data read with one request is parsed for the
  // next.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> response_;
  // out_ must stay unchanged until the write that points into it completes.
  std::string out_;
  std::vector<char> file_buf_;
  uint64_t file_offset_ = 0;
  uint64_t file_left_ = 0;
  std::array<char, 4096> drain_buf_;
};

// Each factory creates the session under a shared_ptr, because Start calls shared_from_this.
void StartPlainSession(std::shared_ptr<ServerCore> core, tcp::socket socket) {
  std::make_shared<Http1Session<tcp::socket>>(std::move(core), std::move(socket))->Start();
}

void StartTlsSession(std::shared_ptr<ServerCore> core, TlsStream stream) {
  std::make_shared<Http1Session<TlsStream>>(std::move(core), std::move(stream))->Start();
}

}  // namespace tarnwick::http::internal
