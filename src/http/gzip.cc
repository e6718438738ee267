/*
 * Compresses answers with gzip after the wrapped handler has run. GzipHandler adds Vary, calls the
 * next handler, and then skips HEAD requests, clients that refuse gzip, statuses without a full
 * body, answers already encoded or ranged, bodies under kGzipMinSize, and types outside the
 * configured list. A file answer up to kGzipMaxFileSize is read into memory and packed in one
 * deflate call by GzipCompress. The response then switches from the file or plain body to the
 * packed body, with Content-Encoding set.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "http/content_type.h"

namespace tarnwick::http {

namespace {

// Window bits for a gzip (not zlib) wrapper around the deflate stream.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased and without parameters.
std::string MediaType(std::string_view content_type) {
  // "Text/HTML; charset=utf-8" becomes "text/html", the form compared with the configured list.
  content_type = Trim(content_type.substr(0, content_type.find(';')));
  std::string out(content_type);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Status::Error(std::string("gzip: ") + (zs.msg ? zs.msg : "init failed"));
  }
  std::string out;
  // deflateBound gives the largest possible output for this input, so one Z_FINISH call must
  // finish the stream, and any result other than Z_STREAM_END is an error.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string msg = zs.msg ? zs.msg : "deflate failed";
    deflateEnd(&zs);
    return Status::Error("gzip: " + msg);
  }
  // Cuts the buffer to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Checks every comma-separated coding of every Accept-Encoding value; "gzip" in any case, or "*",
// counts unless its q is zero. "br, gzip;q=0" gives false, while "gzip;q=0, *" gives true because
// "*" comes later.
bool AcceptsGzip(const Headers& headers) {
  for (std::string_view value : headers.Values("Accept-Encoding")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view coding = Trim(item.substr(0, semi));
      if (!EqualsIgnoreCase(coding, "gzip") && coding != "*") continue;
      double q = 1.0;
      if (semi != std::string_view::npos) {
        std::string_view param = Trim(item.substr(semi + 1));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          // An unparseable q makes strtod return 0, which rejects that coding.
          q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }
      }
      if (q > 0) return true;
    }
  }
  return false;
}

Handler GzipHandler(Handler next, GzipOptions options) {
  return [next = std::move(next), options = std::move(options)](Request& req, Response& resp) {
    // Added before the next handler runs, so every answer carries it, compressed or not.
    resp.headers.Add("Vary", "Accept-Encoding");
    next(req, resp);
    if (req.method == "HEAD" || !AcceptsGzip(req.headers)) return;
    // These statuses carry no body or only part of one.
    if (resp.status < 200 || resp.status == 204 || resp.status == 206 || resp.status == 304) return;
    if (resp.headers.Has("Content-Encoding") || resp.headers.Has("Content-Range")) return;
    uint64_t size = resp.BodySize();
    if (size < kGzipMinSize) return;
    if (!options.content_types.empty()) {
      std::string type = MediaType(resp.headers.Get("Content-Type"));
      if (std::find(options.content_types.begin(), options.content_types.end(), type) ==
          options.content_types.end()) {
        return;
      }
    }
    std::string plain;
    if (resp.file) {
      // Files larger than kGzipMaxFileSize are sent uncompressed rather than read into memory.
      if (size > kGzipMaxFileSize) return;
      plain.resize(size);
      uint64_t done = 0;
      while (done < size) {
        Result<size_t> n = resp.file->file->ReadAt(resp.file->offset + done, plain.data() + done,
                                                    size - done);
        if (!n.ok() || *n == 0) return;  // send the file as it is
        done += *n;
      }
    }
    std::string_view input = resp.file ? std::string_view(plain) : std::string_view(resp.body);
    Result<std::string> packed = GzipCompress(input, options.level);
    if (!packed.ok()) return;
    if (!resp.headers.Has("Content-Type")) {
      // Keep the type of the plain body; sniffing the packed bytes would not.
      resp.headers.Set("Content-Type", std::string(SniffContentType(input)));
    }
    resp.file.reset();
    resp.body = std::move(*packed);
    // The plain body's length no longer applies once the body is replaced.
    resp.headers.Del("Content-Length");
    resp.headers.Set("Content-Encoding", "gzip");
  };
}

}  // namespace tarnwick::http
