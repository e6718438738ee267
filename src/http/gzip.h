// Gzip response compression: a middleware that compresses answers for
// clients that accept gzip, and the zlib call underneath it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/headers.h"
#include "util/status.h"

namespace tarnwick::http {

// Bodies shorter than this are sent as they are.
inline constexpr uint64_t kGzipMinSize = 1400;
// File bodies longer than this are streamed uncompressed rather than read
// into memory to be compressed.
inline constexpr uint64_t kGzipMaxFileSize = 8 << 20;

struct GzipOptions {
  // zlib level; -1 is zlib's default.
  int level = -1;
  // Content types (without parameters) to compress; empty compresses all.
  std::vector<std::string> content_types;
};

// The gzip stream (RFC 1952) of `data`. Errors: "gzip: " + zlib's text.
Result<std::string> GzipCompress(std::string_view data, int level = -1);

// True when the Accept-Encoding fields of `headers` list gzip (or "*") with
// a q-value above 0.
bool AcceptsGzip(const Headers& headers);

// Wraps `next`: adds "Vary: Accept-Encoding" to every answer, and when the
// client accepts gzip compresses the body of answers of at least
// kGzipMinSize bytes that carry no Content-Encoding and no Content-Range,
// setting "Content-Encoding: gzip". Answers to HEAD are left alone.
Handler GzipHandler(Handler next, GzipOptions options = {});

}  // namespace tarnwick::http
