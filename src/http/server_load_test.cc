// Many clients at once: HTTP/1.1 keep-alive connections, HTTP/2 streams on
// shared connections, and a shutdown in the middle of the traffic.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/server.h"
#include "http/testing.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The keep-alive test expects 12 × 25 = 300 good answers. Requests go out in batches of five, so
// kRequestsPerClient must stay a multiple of 5 for the expected count to match what is sent.
constexpr int kClients = 12;
constexpr int kRequestsPerClient = 25;

// Answers the path back, with a body size that depends on it, so that a
// mixed-up answer shows.
void EchoHandler(Request& req, Response& resp) {
  // The body is the path, a '|', path.size() * 37 % 3000 'z's, another '|', then the request body.
  // For example, "/c3/r12" has 7 characters, which gives 259 'z's, so answers to different paths
  // differ in both text and length.
  resp.headers.Set("Content-Type", "text/plain");
  resp.Write(req.path + "|" + std::string(req.path.size() * 37 % 3000, 'z') + "|" + req.body);
}

// Expected must build exactly the string EchoHandler writes, or every comparison in this file
// fails.
std::string Expected(const std::string& path, const std::string& body = "") {
  return path + "|" + std::string(path.size() * 37 % 3000, 'z') + "|" + body;
}

class ServerLoadTest : public ::testing::Test {
 protected:
  // With TLS, a fresh certificate and key are written into the temp dir, and cert_ keeps the
  // certificate path for clients to use as their CA file. An ASSERT failure here returns only from
  // Start.
  void Start(bool tls) {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.worker_threads = 8;
    if (tls) {
      cert_ = dir_.path() + "/cert.pem";
      ASSERT_TRUE(testing::WriteTestCertificate(cert_, dir_.path() + "/key.pem").ok());
      auto ctx = TlsContext::Create();
      ASSERT_TRUE(ctx.ok());
      ASSERT_TRUE((*ctx)->LoadPemFiles(cert_, dir_.path() + "/key.pem").ok());
      options.tls = *ctx;
    }
    auto server = Server::Listen(options, EchoHandler);
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
    server_->Start();
  }

  testing::TempDir dir_;
  std::string cert_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerLoadTest, ManyKeepAliveClientsGetTheirOwnAnswers) {
  Start(false);
  // Every client thread increments these counters, so they are atomic.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop variable keeps changing. Everything else is captured
    // by reference and stays valid until the joins below.
    clients.emplace_back([&, c] {
      testing::RawClient client(server_->port());
      for (int i = 0; i < kRequestsPerClient; i += 5) {
        // Five pipelined requests per write.
        std::string batch;
        for (int k = i; k < i + 5; ++k) {
          std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(k);
          batch += "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
        }
        // On a failed send the thread gives up, so its remaining answers never count and the final
        // EXPECT_EQ fails instead of the test hanging.
        if (!client.Send(batch)) return;
        std::string out = client.ReadAnswers(5, 10s);
        for (int k = i; k < i + 5; ++k) {
          std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(k);
          // The search anchors on the blank line that ends the headers, followed by the whole
          // expected body. An answer swapped between clients or between requests differs in path
          // and in 'z' count, so it is not counted.
          if (out.find("\r\n\r\n" + Expected(path, "abc")) != std::string::npos) ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequestsPerClient);
}

TEST_F(ServerLoadTest, Http2StreamsFromSeveralConnections) {
  Start(true);
  std::string base = "https://localhost:" + std::to_string(server_->port());
  testing::FetchOptions options;
  options.http2 = true;
  options.ca_file = cert_;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  // Four threads each hand 25 URLs to FetchAll, which multiplexes them as HTTP/2 streams, so 100
  // good answers are expected.
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> urls;
      for (int i = 0; i < kRequestsPerClient; ++i) urls.push_back(base + "/h" + std::to_string(c) + "/s" + std::to_string(i));
      std::vector<testing::FetchResult> results = testing::FetchAll(urls, options);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const testing::FetchResult& r = results[i];
        // http_version 20 is what Collect reports for an HTTP/2 transfer, and curl_code 0 means
        // the transfer succeeded.
        if (r.curl_code == 0 && r.http_version == 20 &&
            r.body == Expected("/h" + std::to_string(c) + "/s" + std::to_string(i))) {
          ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 4 * kRequestsPerClient);
}

TEST_F(ServerLoadTest, ShutdownDuringTrafficIsClean) {
  Start(false);
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        testing::RawClient client(server_->port());
        // Once shutdown closes the listener, the connect fails and the thread exits, even before
        // stop is set.
        if (!client.connected()) return;
        // A failed send just retries on a new connection while stop is still false.
        if (!client.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /y HTTP/1.1\r\nHost: t\r\n\r\n")) continue;
        std::string out = client.ReadAnswers(2, 5s);
        if (out.find(Expected("/x")) != std::string::npos) ++answers;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  // stop is set only after Shutdown returns, so clients keep opening connections and sending
  // requests while shutdown runs.
  Status st = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(st.ok()) << st.message();
  // At least one answer to /x shows that traffic was really served before shutdown began.
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace tarnwick::http
