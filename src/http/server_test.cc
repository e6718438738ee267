#include "http/server.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/gzip.h"
#include "http/testing.h"

namespace tarnwick::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Routes of the test handler:
//   /echo      the request's fields, one per line
//   /sleep?ms  sleeps, then answers "slept"
//   /big?n     n bytes of 'x'
//   /throw     throws
//   /inject    a header value holding CR LF
void TestHandler(Request& req, Response& resp) {
  // ms is parsed with std::stoi, and the resulting milliseconds bound the handler's run time,
  // which the timing tests rely on.
  if (req.path == "/sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.QueryValue("ms"))));
    resp.Write("slept");
  } else if (req.path == "/big") {
    // The body is assigned directly. Its size, for example 1234 bytes, is what the HEAD test
    // expects in Content-Length.
    resp.body.assign(std::stoul(req.QueryValue("n")), 'x');
  } else if (req.path == "/throw") {
    throw std::runtime_error("boom");
  } else if (req.path == "/inject") {
    resp.headers.Set("X-Test", "a\r\nSet-Cookie: evil=1");
    resp.Write("ok");
  } else {
    resp.headers.Set("Content-Type", "text/plain");
    // One "key=value" line per field. Tests match whole lines such as "path=/one\n" so a longer
    // value cannot match by prefix. version prints as 10, 11 or 20.
    resp.Write("method=" + req.method + "\npath=" + req.path + "\nraw_path=" + req.raw_path +
               "\nquery=" + req.raw_query + "\nhost=" + req.host + "\nbody=" + std::to_string(req.body.size()) +
               "\nversion=" + std::to_string(req.version) + "\ntls=" + (req.tls ? "1" : "0") + "\n");
  }
}

class ServerTest : public ::testing::Test {
 protected:
  // host, port 0 (a free port chosen by the OS) and worker_threads are always overwritten,
  // whatever the caller passed. read_timeout drops to 1000ms only when the caller left it at
  // kDefaultReadTimeout, so tests that set their own keep it.
  void Start(ServerOptions options = {}, Handler handler = TestHandler) {
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.read_timeout == kDefaultReadTimeout) options.read_timeout = 1000ms;
    options.worker_threads = 4;
    auto server = Server::Listen(std::move(options), std::move(handler));
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
    server_->Start();
    port_ = server_->port();
  }

  // TlsServerTest hides this with its own https version.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// %20 and %2e%2e are decoded in path, but the resulting "/.." segment is kept as is, raw_path
// keeps the escapes, and the query stays undecoded. The Host header is passed through with its
// port.
TEST_F(ServerTest, HandlerSeesDecodedAndRawParts) {
  Start();
  testing::RawClient c(port_);
  ASSERT_TRUE(c.Send("GET /a%20b/%2e%2e/c?x=1&y=%20 HTTP/1.1\r\nHost: h:81\r\n\r\n"));
  std::string out = c.ReadAnswers(1, 3s);
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("path=/a b/../c\n"));
  EXPECT_THAT(out, HasSubstr("raw_path=/a%20b/%2e%2e/c\n"));
  EXPECT_THAT(out, HasSubstr("query=x=1&y=%20\n"));
  EXPECT_THAT(out, HasSubstr("host=h:81\n"));
  EXPECT_THAT(out, HasSubstr("Date: "));
  EXPECT_THAT(out, HasSubstr("Content-Length: "));
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Start();
  testing::RawClient c(port_);
  // Three requests in one write; the first is slow, so the others wait in
  // the buffer and must still be answered after it, in order.
  ASSERT_TRUE(c.Send(
      "GET /sleep?ms=100 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "GET /two HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The three answers come back in one stream. Their order is checked by comparing the offsets of
  // each answer's marker text, and body=5 comes from the POSTed "hello".
  std::string out = c.ReadAnswers(3, 5s);
  size_t a = out.find("slept");
  size_t b = out.find("path=/one\n");
  size_t d = out.find("path=/two\n");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_THAT(out, HasSubstr("body=5\n"));
  // The connection is still open for more.
  ASSERT_TRUE(c.Send("GET /three HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_THAT(c.ReadAnswers(1, 3s), HasSubstr("path=/three\n"));
}

// Each case uses a fresh connection and is read until the server closes it. The limits here are
// 4096 header bytes and 1000 body bytes. A 5000-byte header gives 431, a declared Content-Length
// of 5000 gives 413 before any body is sent, and the chunk size 800 hex (2048 bytes) also exceeds
// 1000, giving 413.
TEST_F(ServerTest, BadRequestsAreRefusedAndClosed) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 1000;
  Start(options);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00", 8) + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"huge chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case's name.
    SCOPED_TRACE(c.name);
    testing::RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    std::string out = client.ReadUntilClose(3s);
    // Each refusal must also announce Connection: close.
    EXPECT_THAT(out, StartsWith(c.status_line + "\r\n"));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  }
  // The server still works.
  EXPECT_EQ(testing::Fetch(Url("/ok")).status, 200);
}

// HTTP/1.0 is accepted without a Host header. In the second request the authority of the absolute
// target wins over the Host header, so host=example.com:8 even though Host says "other".
TEST_F(ServerTest, AcceptsHttp10AndAbsoluteTargets) {
  Start();
  {
    testing::RawClient c(port_);
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    std::string out = c.ReadUntilClose(3s);  // 1.0 without keep-alive: closed after the answer
    EXPECT_THAT(out, HasSubstr("path=/old\n"));
    EXPECT_THAT(out, HasSubstr("version=10\n"));
  }
  {
    testing::RawClient c(port_);
    c.Send("GET http://example.com:8/abs?q HTTP/1.1\r\nHost: other\r\n\r\n");
    std::string out = c.ReadAnswers(1, 3s);
    EXPECT_THAT(out, HasSubstr("path=/abs\n"));
    EXPECT_THAT(out, HasSubstr("host=example.com:8\n"));
  }
}

// With one I/O thread, three connections stall: one sends half a header, one sends 3 of 10 body
// bytes, and one sends nothing. The idle connection is covered because ServerCore::idle_timeout
// falls back to read_timeout when idle_timeout is not positive. A normal fetch must still succeed,
// and all three connections must close well under 2s, so the 300ms timeouts run side by side
// rather than one after another.
TEST_F(ServerTest, StalledClientIsDroppedWithoutBlockingOthers) {
  ServerOptions options;
  options.read_timeout = 300ms;
  options.io_threads = 1;
  options.worker_threads = 1;
  Start(options);
  auto t0 = std::chrono::steady_clock::now();
  testing::RawClient headers_stall(port_);
  headers_stall.Send("GET / HTTP/1.1\r\nHost: a\r\n");  // never finishes the header
  testing::RawClient body_stall(port_);
  body_stall.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  testing::RawClient idle(port_);
  // Meanwhile others are served at once, with one I/O thread.
  EXPECT_EQ(testing::Fetch(Url("/x")).status, 200);
  EXPECT_TRUE(headers_stall.WaitClosed(3s));
  EXPECT_TRUE(body_stall.WaitClosed(3s));
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ServerTest, ReadTimeoutCountsFromTheFirstByte) {
  // A client trickling its request slower than the read timeout is cut off
  // even though each byte arrives within it.
  ServerOptions options;
  options.read_timeout = 300ms;
  Start(options);
  testing::RawClient c(port_);
  // This request is 47 bytes. At 20ms per byte it takes about 940ms, far past the 300ms read
  // timeout.
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: 1234567890\r\n\r\n";
  bool closed_early = false;
  for (char ch : req) {
    if (!c.Send(std::string(1, ch))) {
      closed_early = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string out = c.ReadUntilClose(1s);
  // The test passes if the server cut the connection while the bytes were still coming, or sent
  // nothing before closing.
  EXPECT_TRUE(closed_early || out.empty()) << out;
}

TEST_F(ServerTest, ExpectContinueAndHead) {
  Start();
  {
    testing::RawClient c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim 100 Continue must arrive before any body is sent. Reading for 300ms with an
    // exact comparison checks that nothing else came with it. The connection stays open for the
    // body that follows.
    EXPECT_EQ(c.ReadUntilClose(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abc");
    EXPECT_THAT(c.ReadAnswers(1, 3s), HasSubstr("body=3\n"));
  }
  testing::RawClient c(port_);
  // The GET after the HEAD is answered correctly only if no body bytes followed the HEAD answer's
  // headers.
  c.Send("HEAD /big?n=1234 HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string out = c.ReadAnswers(2, 3s);
  EXPECT_THAT(out, HasSubstr("Content-Length: 1234\r\n"));
  EXPECT_EQ(out.find("xxxx"), std::string::npos);  // HEAD answers carry no body
  EXPECT_THAT(out, HasSubstr("path=/after\n"));
}

TEST_F(ServerTest, HandlerFailuresAndHeaderInjection) {
  Start();
  // /throw reaches the client as a 500 with the plain error text as body.
  testing::FetchResult thrown = testing::Fetch(Url("/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "500 Internal Server Error\n");
  testing::RawClient c(port_);
  c.Send("GET /inject HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string out = c.ReadAnswers(1, 3s);
  // CR and LF in the header value each become a blank, so the injected text stays inside X-Test
  // and no separate Set-Cookie line appears.
  EXPECT_THAT(out, HasSubstr("X-Test: a  Set-Cookie: evil=1\r\n"));
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(ServerTest, ListenOnTakenPortFails) {
  Start();
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<uint16_t>(port_);
  auto second = Server::Listen(options, TestHandler);
  ASSERT_FALSE(second.ok());
  // The error text has the form "listen tcp host:port: bind: " followed by the system's error
  // text.
  EXPECT_THAT(second.status().message(), StartsWith("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "));
  EXPECT_THAT(second.status().message(), HasSubstr("in use"));
}

TEST_F(ServerTest, GracefulShutdownFinishesRunningRequests) {
  Start();
  testing::RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  std::atomic<bool> done{false};
  testing::FetchResult slow;
  std::thread client([&] {
    slow = testing::Fetch(Url("/sleep?ms=500"));
    done = true;
  });
  // Shutdown starts 150ms into the 500ms handler sleep.
  std::this_thread::sleep_for(150ms);  // the request is running
  Status st = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(done.load());  // shutdown waited for it
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slept");
  // The answer finished during shutdown tells the client the connection will close.
  EXPECT_EQ(slow.Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed(1s));
  // No new connections.
  testing::FetchResult after = testing::Fetch(Url("/x"));
  // The listener is closed, so a new connection attempt fails and curl_code is non-zero.
  EXPECT_NE(after.curl_code, 0);
}

TEST_F(ServerTest, ShutdownDeadlineCutsLongRequests) {
  Start();
  std::thread client([&] { testing::Fetch(Url("/sleep?ms=1500")); });
  std::this_thread::sleep_for(150ms);
  auto t0 = std::chrono::steady_clock::now();
  // The 200ms deadline is far shorter than the 1500ms sleep. Shutdown must give up with this
  // message in well under 1s instead of waiting the request out.
  Status st = server_->Shutdown(t0 + 200ms);
  EXPECT_EQ(st.message(), "shutdown deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  client.join();
}

// HTTPS: a self-signed certificate made for the test.
class TlsServerTest : public ServerTest {
 protected:
  // Writes the certificate and key, loads them into a TlsContext, sets options.tls, then reuses
  // Start. An ASSERT failure returns only from StartTls.
  void StartTls(ServerOptions options = {}, Handler handler = TestHandler) {
    cert_ = dir_.path() + "/cert.pem";
    std::string key = dir_.path() + "/key.pem";
    ASSERT_TRUE(testing::WriteTestCertificate(cert_, key).ok());
    auto tls = TlsContext::Create();
    ASSERT_TRUE(tls.ok());
    ASSERT_TRUE((*tls)->LoadPemFiles(cert_, key).ok());
    options.tls = *tls;
    Start(std::move(options), std::move(handler));
  }
  // localhost matches the certificate's DNS name. MakeEasy resolves it to 127.0.0.1.
  std::string Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  // The self-signed certificate is its own CA, so verification succeeds when it is passed as
  // ca_file.
  testing::FetchOptions Opts(bool http2) const {
    testing::FetchOptions o;
    o.http2 = http2;
    o.ca_file = cert_;
    return o;
  }

  testing::TempDir dir_;
  std::string cert_;
};

TEST_F(TlsServerTest, NegotiatesHttp2OrHttp11) {
  StartTls();
  for (bool h2 : {false, true}) {
    // %61 decodes to 'a', so the handler sees path=/path under both protocols.
    testing::FetchResult r = testing::Fetch(Url("/p%61th?q=1"), Opts(h2));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, h2 ? 20 : 11);
    EXPECT_THAT(r.body, HasSubstr("path=/path\n"));
    EXPECT_THAT(r.body, HasSubstr("query=q=1\n"));
    EXPECT_THAT(r.body, HasSubstr("tls=1\n"));
    EXPECT_THAT(r.body, HasSubstr("host=localhost:" + std::to_string(port_) + "\n"));
    EXPECT_THAT(r.body, HasSubstr(h2 ? "version=20\n" : "version=11\n"));
  }
}

TEST_F(TlsServerTest, LoadPemFilesReportsBadFiles) {
  auto tls = TlsContext::Create();
  ASSERT_TRUE(tls.ok());
  // The error message must name the file that could not be loaded.
  EXPECT_THAT((*tls)->LoadPemFiles(dir_.path() + "/none.pem", dir_.path() + "/none.key").message(),
              HasSubstr("none.pem"));
  std::string junk = dir_.Write("junk.pem", "not a certificate");
  EXPECT_FALSE((*tls)->LoadPemFiles(junk, junk).ok());
}

TEST_F(TlsServerTest, Http2StreamsRunConcurrently) {
  StartTls();
  std::vector<std::string> urls(6, Url("/sleep?ms=400"));
  auto t0 = std::chrono::steady_clock::now();
  // Six 400ms requests would take 2.4s if run serially, so staying under 1.5s requires the streams
  // to run concurrently.
  std::vector<testing::FetchResult> results = testing::FetchAll(urls, Opts(true));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  for (const auto& r : results) {
    EXPECT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.http_version, 20);
    EXPECT_EQ(r.body, "slept");
  }
  // One after another would take 2.4 s.
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(TlsServerTest, Http2LargeBodiesBothWays) {
  StartTls();
  // Beyond the initial flow-control windows in both directions.
  testing::FetchResult down = testing::Fetch(Url("/big?n=5000000"), Opts(true));
  EXPECT_EQ(down.curl_code, 0) << down.error;
  EXPECT_EQ(down.body.size(), 5000000u);
  testing::FetchOptions up = Opts(true);
  up.body = std::string(3000000, 'u');
  testing::FetchResult r = testing::Fetch(Url("/echo"), up);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("body=3000000\n"));
}

TEST_F(TlsServerTest, Http2Limits) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 1000;
  StartTls(options);
  testing::FetchOptions big_header = Opts(true);
  big_header.headers = {"X-Big: " + std::string(5000, 'h')};
  // The 5000-byte header exceeds the 4096 limit, and the 100000-byte body exceeds the 1000 limit.
  EXPECT_EQ(testing::Fetch(Url("/echo"), big_header).status, 431);
  testing::FetchOptions big_body = Opts(true);
  big_body.body = std::string(100000, 'b');
  testing::FetchResult r = testing::Fetch(Url("/echo"), big_body);
  EXPECT_EQ(r.status, 413) << r.error;
  // The connection and server go on.
  EXPECT_EQ(testing::Fetch(Url("/echo"), Opts(true)).status, 200);
}

TEST_F(TlsServerTest, Http2GracefulShutdown) {
  StartTls();
  testing::FetchResult slow;
  // Shutdown starts 200ms into the 500ms request and must still let its stream finish.
  std::thread client([&] { slow = testing::Fetch(Url("/sleep?ms=500"), Opts(true)); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 5s).ok());
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slept");
}

TEST_F(TlsServerTest, PlainTextOnTlsPortIsDropped) {
  StartTls();
  testing::RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // A TLS port receiving plain HTTP drops the connection. The fetch afterwards shows the listener
  // still serves TLS.
  EXPECT_TRUE(c.WaitClosed(3s));
  EXPECT_EQ(testing::Fetch(Url("/echo"), Opts(false)).status, 200);
}

TEST_F(TlsServerTest, GzipThroughTheServer) {
  // GzipHandler wraps TestHandler. Content-Length must equal the compressed size, and Gunzip must
  // restore all 5000 'x's.
  StartTls({}, GzipHandler(TestHandler));
  for (bool h2 : {false, true}) {
    testing::FetchOptions o = Opts(h2);
    o.accept_gzip = true;
    testing::FetchResult r = testing::Fetch(Url("/big?n=5000"), o);
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(testing::Gunzip(r.body), std::string(5000, 'x'));
    EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
  }
}

}  // namespace
}  // namespace tarnwick::http
