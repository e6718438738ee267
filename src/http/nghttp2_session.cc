/*
 * Wraps an nghttp2 server session that is driven entirely in memory: bytes from the connection go
 * in through Receive, and Send drains the frames nghttp2 has queued. During parsing and
 * serialization, nghttp2 calls the static functions of Nghttp2Trampolines with the Nghttp2Session
 * as user data, and each forwards to the Callbacks object. Request headers, body chunks,
 * completions and stream closes therefore reach the connection code synchronously, inside Receive
 * or Send. Answers are queued with SubmitResponse, and their bodies are pulled later through
 * ReadBody as Send builds DATA frames.
 */
#include "http/nghttp2_session.h"

#include <nghttp2/nghttp2.h>

namespace tarnwick::http::internal {

// The C callbacks; each forwards to the Callbacks of the session in
// `user_data`.
struct Nghttp2Trampolines {
  // user_data is the pointer CreateServer passed to nghttp2_session_server_new2, so this cast
  // holds for every callback of the session.
  static Nghttp2Session::Callbacks& Cb(void* user_data) {
    return *static_cast<Nghttp2Session*>(user_data)->callbacks_;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only request header blocks start a request; other HEADERS categories are ignored here.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Cb(user_data).OnBeginRequest(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    // Fields of non-request blocks, such as trailers, fail this check and are not forwarded.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Cb(user_data).OnHeader(frame->hd.stream_id,
                             std::string_view(reinterpret_cast<const char*>(name), namelen),
                             std::string_view(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) Cb(user_data).OnHeadersDone(id);
        // END_STREAM is checked for any HEADERS category, so a request that ends with trailers
        // still reports OnRequestDone. A bodiless request gets OnHeadersDone and then
        // OnRequestDone, in that order.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) Cb(user_data).OnRequestDone(id);
        break;
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) Cb(user_data).OnRequestDone(id);
        break;
      default:
        break;
    }
    return 0;
  }

  // Runs inside Send after a frame is serialized. END_STREAM on HEADERS means an answer without a
  // body; on DATA it marks the last body chunk.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      Cb(user_data).OnResponseSent(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    // The view points into the bytes given to Receive and lasts only for this call. One DATA frame
    // may arrive as several chunks.
    Cb(user_data).OnData(stream_id, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    Cb(user_data).OnStreamClose(stream_id, error_code);
    return 0;
  }

  // nghttp2 calls this while Send builds DATA frames. `length` is bounded by the flow-control
  // windows and the frame size.
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    bool eof = false;
    Result<size_t> n = Cb(user_data).ReadBody(stream_id, buf, length, &eof);
    // A temporal callback failure makes nghttp2 reset only this stream rather than fail the whole
    // session.
    if (!n.ok()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // EOF puts END_STREAM on this chunk's DATA frame, which later triggers OnResponseSent.
    if (eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(*n);
  }
};

namespace {

Status Nghttp2Error(int rv) { return Status::Error(std::string("http2: ") + nghttp2_strerror(rv)); }

}  // namespace

Result<std::unique_ptr<Nghttp2Session>> Nghttp2Session::CreateServer(Callbacks* callbacks,
                                                                     const Settings& settings) {
  // The object exists before the nghttp2 session so that its address can be registered as user
  // data. On any later error the unique_ptr deletes it, and the destructor frees session_ if it
  // was created.
  std::unique_ptr<Nghttp2Session> self(new Nghttp2Session(callbacks));
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return Nghttp2Error(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Nghttp2Trampolines::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Nghttp2Trampolines::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Nghttp2Trampolines::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Nghttp2Trampolines::OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Nghttp2Trampolines::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Nghttp2Trampolines::OnStreamClose);
  nghttp2_option* option = nullptr;
  if (int rv = nghttp2_option_new(&option); rv != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Nghttp2Error(rv);
  }
  // Caps the entries accepted in a received SETTINGS frame at 32.
  nghttp2_option_set_max_settings(option, 32);
  int rv = nghttp2_session_server_new2(&self->session_, cbs, self.get(), option);
  // nghttp2 copies what it needs at creation, so the callbacks and option objects are freed on
  // both success and failure.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Nghttp2Error(rv);

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
  };
  // The SETTINGS frame is only queued here; it goes out on the first Send.
  rv = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  if (rv != 0) return Nghttp2Error(rv);
  // Stream 0 addresses the connection-level window. With the default 4 << 20, the receive window
  // grows past the protocol's initial 65535 bytes, and nghttp2 queues the matching WINDOW_UPDATE.
  rv = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0,
                                             static_cast<int32_t>(settings.connection_window_size));
  if (rv != 0) return Nghttp2Error(rv);
  return self;
}

Nghttp2Session::~Nghttp2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Status Nghttp2Session::Receive(std::string_view data) {
  // Every callback fires inside this call. A negative result is a fatal session error, such as a
  // protocol violation.
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (rv < 0) return Nghttp2Error(static_cast<int>(rv));
  return Status::OK();
}

Status Nghttp2Session::Send(std::string* out, size_t max_bytes) {
  // The limit is checked before each chunk, so `out` can exceed max_bytes by up to one chunk. For
  // example, with a limit of 16384, 10000 bytes already present and a 9000-byte chunk, `out` ends
  // at 19000.
  while (out->size() < max_bytes) {
    const uint8_t* data = nullptr;
    // The returned pointer refers to nghttp2's own buffer and is valid only until the next call,
    // hence the immediate append.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Nghttp2Error(static_cast<int>(n));
    // Zero means nothing is pending right now.
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return Status::OK();
}

Status Nghttp2Session::SubmitResponse(int32_t stream_id, int status,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      bool has_body) {
  // nva points into status_text and the callers' strings. nghttp2_submit_response copies the
  // fields, so these only need to live until it returns.
  std::string status_text = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + 1);
  // nghttp2_nv takes non-const pointers, hence the const_cast. NGHTTP2_NV_FLAG_NONE tells nghttp2
  // to copy the name and value.
  auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  // HTTP/2 requires pseudo-headers before regular fields, so :status goes first.
  static const std::string kStatus = ":status";
  add(kStatus, status_text);
  for (const auto& [name, value] : headers) add(name, value);
  // The provider carries no source; ReadBody identifies the body by stream id. Without a provider,
  // the HEADERS frame itself carries END_STREAM.
  nghttp2_data_provider provider{};
  provider.read_callback = &Nghttp2Trampolines::ReadBody;
  int rv = nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  if (rv != 0) return Nghttp2Error(rv);
  return Status::OK();
}

void Nghttp2Session::SubmitRstStream(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Nghttp2Session::SubmitGoaway() {
  // The last processed stream id tells the client which streams will still be answered; streams
  // with higher ids were not processed.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

// When both are false, the session has nothing left to do and the connection can be closed.
bool Nghttp2Session::WantRead() const { return nghttp2_session_want_read(session_) != 0; }
bool Nghttp2Session::WantWrite() const { return nghttp2_session_want_write(session_) != 0; }

}  // namespace tarnwick::http::internal
