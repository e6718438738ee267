/*
 * Tests GzipHandler end to end by running one request through it around an inner handler that
 * answers a body of repeating digits, held either in memory or in a temporary file. The first test
 * is table-driven: each GzipCase changes one condition from the "accepted" baseline, such as the
 * Accept-Encoding value, the body size, the method, an existing Content-Encoding or the status.
 * For every case it checks that Vary is added and Content-Type is left unchanged. For compressed
 * cases it also checks that the file body was turned into an in-memory gzip body that decompresses
 * to the original and is smaller. The second test checks that GzipOptions::content_types limits
 * which answers are compressed.
 */
#include "http/gzip.h"

#include <fcntl.h>

#include "gtest/gtest.h"
#include "http/testing.h"

namespace tarnwick::http {
namespace {

// Runs a request with the given headers through GzipHandler around a
// handler that answers `body` (or a file holding it).
struct GzipCase {
  std::string name{};
  std::string method = "GET";
  std::string accept{};
  // The default of 2000 bytes is above kGzipMinSize (1400), so only the cases that set body_size
  // test the threshold.
  size_t body_size = 2000;
  std::string content_encoding{};
  int status = 200;
  // When set, the inner handler answers with a File range over the temporary file instead of
  // resp.body.
  bool as_file = false;
  // This is the expected outcome. Every case sets it, because it has no default.
  bool compressed;
};

TEST(GzipTest, CompressesOnlyWhenAllowed) {
  testing::TempDir dir;
  // The two minimum cases show that the threshold is inclusive: a body of exactly 1400 bytes is
  // compressed and one of 1399 is not. "gzip;q=0.5" still counts as accepted because its q-value
  // is above 0, while "gzip;q=0" does not.
  const GzipCase cases[] = {
      {.name = "accepted", .accept = "gzip", .compressed = true},
      {.name = "among others", .accept = "br, gzip;q=0.5, deflate", .compressed = true},
      {.name = "any coding", .accept = "*", .compressed = true},
      {.name = "file body", .accept = "gzip", .as_file = true, .compressed = true},
      {.name = "at the minimum", .accept = "gzip", .body_size = kGzipMinSize, .compressed = true},
      {.name = "below the minimum", .accept = "gzip", .body_size = kGzipMinSize - 1, .compressed = false},
      {.name = "not accepted", .accept = "", .compressed = false},
      {.name = "refused by q=0", .accept = "gzip;q=0", .compressed = false},
      {.name = "other coding", .accept = "br", .compressed = false},
      {.name = "HEAD", .method = "HEAD", .accept = "gzip", .compressed = false},
      {.name = "already encoded", .accept = "gzip", .content_encoding = "br", .compressed = false},
      {.name = "partial", .accept = "gzip", .status = 206, .compressed = false},
      {.name = "not modified", .accept = "gzip", .status = 304, .compressed = false},
  };
  for (const GzipCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    // The body is built from repeating digits, so with a body_size of 2000 it reads "0123456789"
    // two hundred times. The resize is a no-op here; the pattern makes the gzip output much
    // shorter than the input.
    for (size_t i = 0; body.size() < c.body_size; ++i) body += std::to_string(i % 10);
    body.resize(c.body_size);
    // A file is written for every case, named after the case, but only as_file cases open it.
    std::string path = dir.Write(c.name, body);
    // The lambda captures c, body and path by reference. That is valid because the handler is
    // called synchronously before this loop iteration ends.
    Handler inner = [&](Request&, Response& resp) {
      resp.status = c.status;
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      if (!c.content_encoding.empty()) resp.headers.Set("Content-Encoding", c.content_encoding);
      if (c.as_file) {
        // The descriptor is handed to File, whose destructor closes it once the last shared_ptr is
        // gone.
        int fd = ::open(path.c_str(), O_RDONLY);
        resp.SetFile(std::make_shared<File>(fd), 0, body.size());
      } else {
        resp.body = body;
      }
    };
    Request req;
    req.method = c.method;
    // An empty accept means no Accept-Encoding field is sent at all, rather than an empty one.
    if (!c.accept.empty()) req.headers.Add("Accept-Encoding", c.accept);
    Response resp;
    GzipHandler(inner)(req, resp);
    // Vary is expected even on answers that are not compressed, such as HEAD, 206 and 304.
    EXPECT_EQ(resp.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    if (c.compressed) {
      EXPECT_EQ(resp.headers.Get("Content-Encoding"), "gzip");
      // A compressed answer must no longer refer to the file; the gzip bytes replace it in
      // resp.body.
      EXPECT_FALSE(resp.file.has_value());
      EXPECT_EQ(testing::Gunzip(resp.body), body);
      EXPECT_LT(resp.body.size(), body.size());
    } else {
      // NE rather than EQ with "" because the "already encoded" case must keep its own "br".
      EXPECT_NE(resp.headers.Get("Content-Encoding"), "gzip");
      // An answer that is not compressed must keep the size the inner handler gave it, whether it
      // came from the body or the file.
      EXPECT_EQ(resp.BodySize(), body.size());
    }
  }
}

TEST(GzipTest, ContentTypeListRestricts) {
  GzipOptions options;
  options.content_types = {"text/html"};
  // Each run builds a fresh handler and request, so the two calls below share nothing but options.
  auto run = [&](const std::string& type) {
    Handler inner = [&](Request&, Response& resp) {
      resp.headers.Set("Content-Type", type);
      resp.body.assign(3000, 'a');
    };
    Request req;
    req.method = "GET";
    req.headers.Add("Accept-Encoding", "gzip");
    Response resp;
    GzipHandler(inner, options)(req, resp);
    // The value is copied because Get returns a view into resp, which is destroyed when run
    // returns.
    return std::string(resp.headers.Get("Content-Encoding"));
  };
  // The ";charset" parameter is ignored when matching against "text/html". The image/png answer
  // gets no Content-Encoding, so Get returns "".
  EXPECT_EQ(run("text/html; charset=utf-8"), "gzip");
  EXPECT_EQ(run("image/png"), "");
}

}  // namespace
}  // namespace tarnwick::http
