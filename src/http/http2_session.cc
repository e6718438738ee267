// HTTP/2 over TLS: many concurrent streams per connection, each request
// handed to the worker pool as soon as it is complete. Framing, HPACK and
// flow control are nghttp2's (behind Nghttp2Session).

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <map>

#include "http/http_date.h"
#include "http/nghttp2_session.h"
#include "http/session.h"
#include "http/url.h"
#include "util/log.h"

namespace tarnwick::http::internal {

namespace {

using error_code = boost::system::error_code;

// Output gathered from nghttp2 for one socket write.
constexpr size_t kMaxWriteBatch = 64 << 10;
// Per-field overhead counted against the header list limit (RFC 7540 6.5.2).
constexpr size_t kHeaderFieldOverhead = 32;
// HTTP/2 error codes used here.
constexpr uint32_t kCancel = 0x8;

// Header fields that are specific to an HTTP/1.1 connection and are not
// allowed in HTTP/2.
bool IsConnectionSpecific(std::string_view name) {
  // Content-Length and Date are dropped here because Submit adds them itself; the rest are not
  // allowed in HTTP/2 responses.
  return EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive") ||
         EqualsIgnoreCase(name, "Proxy-Connection") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Upgrade") || EqualsIgnoreCase(name, "Content-Length") ||
         EqualsIgnoreCase(name, "Date");
}

// HTTP/2 field names are sent in lowercase; only A–Z are changed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Handles one TLS connection after ALPN chose "h2". Nghttp2Session reports stream events through
// the Callbacks overrides, and each stream's request and response live in a shared Stream that the
// worker holds while the handler runs. One socket read and one socket write are outstanding at a
// time, and a single timer serves every deadline.
class Http2Session : public Session,
                     public Nghttp2Session::Callbacks,
                     public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote)
      : Session(std::move(core)),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  void Start() {
    Register(weak_from_this());
    Nghttp2Session::Settings settings;
    settings.max_concurrent_streams = kMaxConcurrentStreams;
    settings.max_header_list_size =
        static_cast<uint32_t>(std::min<size_t>(core_->options.max_header_bytes, UINT32_MAX));
    Result<std::unique_ptr<Nghttp2Session>> h2 = Nghttp2Session::CreateServer(this, settings);
    if (!h2.ok()) {
      log::Println("http2: cannot start session:", h2.status().message());
      return Close();
    }
    h2_ = std::move(*h2);
    last_activity_ = Clock::now();
    // A shutdown that began before this session existed is applied at once with a GOAWAY.
    if (core_->shutting_down.load()) OnShutdown();
    DoRead();
    // DoWrite sends whatever the new session has queued before any input arrives.
    DoWrite();
    ScheduleTimer();
  }

  void BeginShutdown() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->OnShutdown(); });
  }
  void ForceClose() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  struct Stream {
    int32_t id = 0;
    Request request;
    Response response;
    Clock::time_point read_deadline;
    size_t header_bytes = 0;
    bool headers_too_large = false;
    bool request_done = false;
    bool handling = false;
    bool responded = false;
    bool head_only = false;
    uint64_t body_sent = 0;
  };

  // --- Nghttp2Session::Callbacks ---

  void OnBeginRequest(int32_t id) override {
    auto stream = std::make_shared<Stream>();
    stream->id = id;
    // The whole request, headers and body, must arrive within the read timeout counted from its
    // start.
    stream->read_deadline = Clock::now() + core_->options.read_timeout;
    stream->request.version = 20;
    stream->request.tls = true;
    stream->request.remote_addr = remote_;
    streams_[id] = std::move(stream);
    ScheduleTimer();
  }

  void OnHeader(int32_t id, std::string_view name, std::string_view value) override {
    Stream* s = Find(id);
    if (s == nullptr || s->headers_too_large) return;
    s->header_bytes += name.size() + value.size() + kHeaderFieldOverhead;
    if (s->header_bytes > core_->options.max_header_bytes) {
      // Once the limit is passed, later fields are ignored and the stream is answered with 431
      // when its headers end.
      s->headers_too_large = true;
      return;
    }
    Request& req = s->request;
    if (name == ":method") {
      req.method = std::string(value);
    } else if (name == ":path") {
      req.target = std::string(value);
    } else if (name == ":authority") {
      req.host = std::string(value);
    } else if (!name.empty() && name[0] == ':') {
      // :scheme and others carry nothing a handler uses
    } else {
      // host fills req.host only when no :authority has set it.
      if (name == "host" && req.host.empty()) req.host = std::string(value);
      req.headers.Add(std::string(name), std::string(value));
    }
  }

  void OnHeadersDone(int32_t id) override {
    Stream* s = Find(id);
    if (s == nullptr) return;
    if (s->headers_too_large) return RespondEarly(*s, 431);
    Request& req = s->request;
    if (req.method == "OPTIONS" && req.target == "*") {
      req.path = req.raw_path = "*";
    } else {
      // Target rules match HTTP/1.1, except that the absolute form is not accepted here.
      if (req.target.empty() || req.target[0] != '/') return RespondEarly(*s, 400);
      auto [raw_path, raw_query] = SplitTarget(req.target);
      Result<std::string> path = PercentDecode(raw_path);
      if (!path.ok()) return RespondEarly(*s, 400);
      req.path = std::move(*path);
      req.raw_path = std::string(raw_path);
      req.raw_query = std::string(raw_query);
    }
    s->head_only = req.method == "HEAD";
  }

  void OnData(int32_t id, std::string_view data) override {
    Stream* s = Find(id);
    if (s == nullptr || s->responded) return;
    // A body going past the limit gets 413 once. Setting responded makes the check above drop
    // later DATA.
    if (s->request.body.size() + data.size() > core_->options.max_body_bytes) {
      return RespondEarly(*s, 413);
    }
    s->request.body.append(data);
  }

  void OnRequestDone(int32_t id) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // The shared_ptr copy keeps the Stream alive for the worker even if OnStreamClose erases it
    // from streams_.
    std::shared_ptr<Stream> s = it->second;
    s->request_done = true;
    // A stream already answered early or already handed to a worker is not run again.
    if (s->responded || s->handling) return;
    s->handling = true;
    net::post(*core_->workers, [self = shared_from_this(), s] {
      RunHandler(*self->core_, s->request, s->response);
      net::post(self->stream_.get_executor(), [self, s] { self->OnHandled(s); });
    });
  }

  void OnResponseSent(int32_t) override {}

  void OnStreamClose(int32_t id, uint32_t) override {
    streams_.erase(id);
    // The idle timeout counts from the moment the last stream closes.
    if (streams_.empty()) last_activity_ = Clock::now();
  }

  Result<size_t> ReadBody(int32_t id, uint8_t* buf, size_t length, bool* eof) override {
    Stream* s = Find(id);
    if (s == nullptr) return Status::Error("no such stream");
    const Response& resp = s->response;
    uint64_t total = resp.BodySize();
    // With a 10000-byte body, 8192 sent and room for 16384, n is 1808 and eof becomes true.
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - s->body_sent));
    if (resp.file) {
      size_t done = 0;
      // Reads are repeated because ReadAt may return fewer bytes than asked for.
      while (done < n) {
        Result<size_t> r = resp.file->file->ReadAt(resp.file->offset + s->body_sent + done,
                                                   reinterpret_cast<char*>(buf) + done, n - done);
        if (!r.ok()) return r.status();
        // Headers with the Content-Length are already out, so a shrunken file fails the stream.
        if (*r == 0) return Status::Error("file shrank");
        done += *r;
      }
    } else {
      std::copy_n(resp.body.data() + s->body_sent, n, buf);
    }
    s->body_sent += n;
    *eof = s->body_sent == total;
    return n;
  }

  // --- answers ---

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Answers a stream with a plain error before (or instead of) its handler.
  void RespondEarly(Stream& s, int status) {
    // responded guarantees that a stream is answered at most once.
    if (s.responded) return;
    // The response is replaced, discarding anything set before.
    s.response = Response();
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    s.response.status = status;
    s.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    s.response.body = text;
    s.head_only = false;
    // The rest of the request, if any, is read and dropped; the stream's
    // read deadline still bounds it.
    Submit(s);
  }

  // The worker's result is used only if the connection is open and streams_ still maps the id to
  // this same Stream.
  void OnHandled(const std::shared_ptr<Stream>& s) {
    if (closed_) return;
    auto it = streams_.find(s->id);
    if (it == streams_.end() || it->second != s) return;  // the client reset the stream
    FinalizeResponse(s->response);
    Submit(*s);
    DoWrite();
    ScheduleTimer();
  }

  void Submit(Stream& s) {
    // Marking the stream first stops any later early answer or handler start for it.
    s.responded = true;
    const Response& resp = s.response;
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(resp.headers.size() + 2);
    for (const auto& [name, value] : resp.headers.fields()) {
      if (IsConnectionSpecific(name)) continue;
      std::string v = value;
      if (!SanitizeField(name, &v)) continue;
      headers.emplace_back(Lower(name), std::move(v));
    }
    // HEAD gets the Content-Length that GET would have.
    if (StatusAllowsBody(resp.status)) headers.emplace_back("content-length", std::to_string(resp.BodySize()));
    headers.emplace_back("date", CurrentHttpDate());
    // Without a body, the response headers end the stream.
    bool has_body = !s.head_only && resp.BodySize() > 0;
    Status st = h2_->SubmitResponse(s.id, resp.status, headers, has_body);
    // If nghttp2 rejects the response, the stream is reset with CANCEL.
    if (!st.ok()) h2_->SubmitRstStream(s.id, kCancel);
  }

  // --- I/O ---

  void DoRead() {
    // Only one read is outstanding; the next one is started from OnRead.
    stream_.async_read_some(net::buffer(read_buf_), [self = shared_from_this()](error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return Close();
    Status st = h2_->Receive(std::string_view(read_buf_.data(), n));
    if (!st.ok()) {
      DoWrite();  // flush the GOAWAY nghttp2 queued, if any
      return Close();
    }
    DoWrite();
    ScheduleTimer();
    // When nghttp2 wants no more input, for example after GOAWAY, reading stops.
    if (!closed_ && h2_->WantRead()) DoRead();
  }

  void DoWrite() {
    // writing_ limits the connection to one socket write at a time, and out_ stays untouched until
    // it completes.
    if (writing_ || closed_) return;
    out_.clear();
    // Each write gathers at most kMaxWriteBatch (64 KiB) of frames.
    if (Status st = h2_->Send(&out_, kMaxWriteBatch); !st.ok()) return Close();
    if (out_.empty()) {
      // Nothing to send and nothing more to read or write means the session is finished.
      if (!h2_->WantRead() && !h2_->WantWrite()) Close();
      return;
    }
    writing_ = true;
    // Each batch gets its own write deadline.
    write_deadline_ = Clock::now() + core_->options.write_timeout;
    ScheduleTimer();
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->DoWrite();
      self->ScheduleTimer();
    });
  }

  void OnShutdown() {
    // GOAWAY is sent once; open streams still finish, and DoWrite closes the connection when
    // nghttp2 has nothing left to do.
    if (closed_ || shutting_down_ || !h2_) return;
    shutting_down_ = true;
    h2_->SubmitGoaway();
    DoWrite();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    // The cancelled wait still runs its handler, which then sees closed_ and returns.
    timer_.cancel();
    auto& socket = stream_.lowest_layer();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // --- deadlines: one timer, armed at the earliest of them ---

  Clock::time_point NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    if (writing_) next = std::min(next, write_deadline_);
    for (const auto& [id, s] : streams_) {
      if (!s->request_done) next = std::min(next, s->read_deadline);
    }
    if (streams_.empty() && !writing_) next = std::min(next, last_activity_ + core_->idle_timeout());
    return next;
  }

  void ScheduleTimer() {
    if (closed_) return;
    Clock::time_point next = NextDeadline();
    // The timer only ever moves earlier here. Armed for T+30s, a new deadline of T+10s re-arms it,
    // while T+60s waits for OnTimer to reschedule.
    if (next >= armed_at_) return;  // the armed timer fires first and re-checks
    armed_at_ = next;
    timer_.expires_at(next);
    // expires_at cancels the older wait; its handler then carries a stale generation and does
    // nothing.
    uint64_t generation = ++timer_generation_;
    timer_.async_wait([self = shared_from_this(), generation](error_code) {
      if (generation == self->timer_generation_) self->OnTimer();
    });
  }

  void OnTimer() {
    // Clearing armed_at_ lets the ScheduleTimer call at the end arm the next deadline.
    armed_at_ = Clock::time_point::max();
    if (closed_) return;
    Clock::time_point now = Clock::now();
    if (writing_ && now >= write_deadline_) return Close();
    // Ids are collected first so that the loop over streams_ ends before any reset is submitted.
    std::vector<int32_t> stalled;
    for (const auto& [id, s] : streams_) {
      if (!s->request_done && now >= s->read_deadline) stalled.push_back(id);
    }
    for (int32_t id : stalled) {
      // Marking a stalled stream done and responded removes its deadline, and later DATA or
      // completion for it is ignored.
      streams_[id]->request_done = true;
      streams_[id]->responded = true;
      h2_->SubmitRstStream(id, kCancel);
    }
    // When idle, a GOAWAY is sent; if writing it is still in flight, the connection stays open and
    // the timer is rescheduled.
    if (streams_.empty() && !writing_ && now >= last_activity_ + core_->idle_timeout()) {
      if (!shutting_down_) {
        shutting_down_ = true;
        h2_->SubmitGoaway();
      }
      DoWrite();
      if (!writing_) return Close();
    }
    DoWrite();
    ScheduleTimer();
  }

  TlsStream stream_;
  net::steady_timer timer_;
  std::string remote_;
  std::unique_ptr<Nghttp2Session> h2_;
  // Streams are kept by id, each shared with any worker running its handler.
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::array<char, kReadChunk> read_buf_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool shutting_down_ = false;
  Clock::time_point write_deadline_;
  Clock::time_point last_activity_;
  // time_point::max() means no timer is armed.
  Clock::time_point armed_at_ = Clock::time_point::max();
  uint64_t timer_generation_ = 0;
};

void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote) {
  std::make_shared<Http2Session>(std::move(core), std::move(stream), std::move(remote))->Start();
}

}  // namespace tarnwick::http::internal
