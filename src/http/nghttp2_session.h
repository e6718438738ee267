// Nghttp2Session: the one owner of an nghttp2 server session. It turns the
// library's C callbacks into calls on a Callbacks object (the HTTP/2
// connection session) and its return codes into Status values.
//
// Thread safety: none; used from its connection's strand only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

struct nghttp2_session;

namespace tarnwick::http::internal {

class Nghttp2Session {
 public:
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    // A request's header block starts on a new stream.
    virtual void OnBeginRequest(int32_t stream_id) = 0;
    // One field of the request header block (pseudo-headers included).
    virtual void OnHeader(int32_t stream_id, std::string_view name, std::string_view value) = 0;
    // The request header block is complete.
    virtual void OnHeadersDone(int32_t stream_id) = 0;
    virtual void OnData(int32_t stream_id, std::string_view data) = 0;
    // The client has sent all of the request.
    virtual void OnRequestDone(int32_t stream_id) = 0;
    // The last frame of the answer (END_STREAM) has been serialized.
    virtual void OnResponseSent(int32_t stream_id) = 0;
    virtual void OnStreamClose(int32_t stream_id, uint32_t error_code) = 0;
    // Copies up to `length` bytes of the answer body into `buf`; sets *eof
    // after the last byte. Returns the count, or an error to reset the stream.
    virtual Result<size_t> ReadBody(int32_t stream_id, uint8_t* buf, size_t length, bool* eof) = 0;
  };

  struct Settings {
    uint32_t max_concurrent_streams = 100;
    uint32_t initial_window_size = 1 << 20;
    uint32_t connection_window_size = 4 << 20;
    uint32_t max_header_list_size = 1 << 20;
  };

  // A server session; `callbacks` must outlive it. Queues the server's
  // SETTINGS. Errors: nghttp2's text.
  static Result<std::unique_ptr<Nghttp2Session>> CreateServer(Callbacks* callbacks, const Settings& settings);
  ~Nghttp2Session();
  Nghttp2Session(const Nghttp2Session&) = delete;
  Nghttp2Session& operator=(const Nghttp2Session&) = delete;

  // Feeds bytes read from the connection. Errors: a protocol violation
  // (the connection must be closed after sending what is pending).
  Status Receive(std::string_view data);
  // Appends pending output to `out` until it holds at least `max_bytes` or
  // nothing is pending.
  Status Send(std::string* out, size_t max_bytes);

  // Queues the answer of a stream; with `has_body` the body is pulled
  // through Callbacks::ReadBody. `headers` names must be lower-case.
  Status SubmitResponse(int32_t stream_id, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers, bool has_body);
  void SubmitRstStream(int32_t stream_id, uint32_t error_code);
  // Tells the client no new streams will be served; streams already
  // started continue.
  void SubmitGoaway();

  bool WantRead() const;
  bool WantWrite() const;

 private:
  explicit Nghttp2Session(Callbacks* callbacks) : callbacks_(callbacks) {}
  friend struct Nghttp2Trampolines;

  Callbacks* callbacks_;
  nghttp2_session* session_ = nullptr;
};

}  // namespace tarnwick::http::internal
