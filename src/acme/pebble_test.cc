// End to end against a real ACME server: Debian's pebble, started on free
// loopback ports with its HTTP-01 validation pointed at a challenge server of
// this test that answers from Manager::HttpChallenge. Pebble rejects a fifth
// of all nonces, so badNonce retries run too.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acme/acme.h"
#include "acme/cache.h"
#include "acme/crypto.h"
#include "acme/pebble_server.h"
#include "acme/test_util.h"
#include "util/thread_annotations.h"

namespace tarnwick::acme {
namespace {

// The longest time the renewal test polls the cache file for a new serial before giving up.
constexpr auto kWaitForRenewal = std::chrono::seconds(60);
constexpr char kChallengePrefix[] = "/.well-known/acme-challenge/";

// Answers "GET /.well-known/acme-challenge/<token>" from a manager, one
// connection at a time, on its own thread.
class ChallengeServer {
 public:
  ChallengeServer() {
    // The socket is listening before the thread starts, so port() is valid as soon as the
    // constructor returns and can be passed to pebble.
    fd_ = testing::ListenOnLoopback(&port_);
    thread_ = std::thread(&ChallengeServer::Loop, this);
  }
  ~ChallengeServer() {
    // Loop polls with a 50 ms timeout, so it notices stop_ and lets join return shortly after this
    // store.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Answers from `manager` (none when null); a new manager starts a new
  // count of answers.
  void Serve(Manager* manager) {
    MutexLock lock(mu_);
    manager_ = manager;
    // Clearing the manager with nullptr leaves the count readable, so a test can check answered()
    // after it has stopped serving.
    if (manager != nullptr) answered_ = 0;
  }
  int answered() {
    MutexLock lock(mu_);
    return answered_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The short poll timeout keeps the loop responsive to stop_ even when no connection arrives.
      if (poll(&pfd, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // The 5-second receive timeout stops a peer that never finishes its request from blocking
      // this single-threaded loop.
      timeval tv{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string request;
      char buf[2048];
      // Reading stops at the end of the headers, at 16 KiB, or on EOF or timeout. Whatever was
      // read is then parsed, and anything unrecognised gets the 404.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      const std::string get = std::string("GET ") + kChallengePrefix;
      if (request.starts_with(get)) {
        // For "GET /.well-known/acme-challenge/abc HTTP/1.1" the token is "abc". Without a
        // following space, find returns npos and the rest of the request is taken.
        std::string token = request.substr(get.size(), request.find(' ', get.size()) - get.size());
        // HttpChallenge is called while mu_ is held, so Serve cannot swap or clear the manager in
        // the middle of a call.
        MutexLock lock(mu_);
        if (manager_ != nullptr) {
          if (auto answer = manager_->HttpChallenge(token)) {
            ++answered_;
            reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(answer->size()) + "\r\nConnection: close\r\n\r\n" + *answer;
          }
        }
      }
      (void)!write(conn, reply.data(), reply.size());
      close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Mutex mu_;
  Manager* manager_ GUARDED_BY(mu_) = nullptr;
  int answered_ GUARDED_BY(mu_) = 0;
};

class PebbleTest : public ::testing::Test {
 protected:
  struct Env {
    // Member order matters: the challenge server exists, and has its port, before pebble is
    // started with it, and pebble is destroyed first.
    ChallengeServer challenges;
    testing::PebbleServer pebble;
    bool started = false;
  };

  static void SetUpTestSuite() {
    // Without the binary no environment is made, and SetUp skips each test before env_ is used.
    if (!testing::PebbleServer::Installed()) return;
    env_ = new Env;
    env_->started = env_->pebble.Start(env_->challenges.port());
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  void SetUp() override {
    if (!testing::PebbleServer::Installed()) GTEST_SKIP() << testing::kPebbleBinary << " is not installed";
    ASSERT_NE(env_, nullptr);
    // A pebble that failed to start fails every test, with pebble's output attached.
    ASSERT_TRUE(env_->started) << "pebble did not start:\n" << env_->pebble.log();
  }

  void TearDown() override {
    if (env_ != nullptr && HasFailure()) std::cerr << "pebble log:\n" << env_->pebble.log();
  }

  // Only "localhost" is listed in hosts, which is what the handshakes for other names below rely
  // on.
  ManagerOptions Options(const std::string& cache_dir) {
    ManagerOptions options;
    options.directory_url = env_->pebble.DirectoryUrl();
    options.ca_file = env_->pebble.ca_file();
    options.cache_dir = cache_dir;
    options.email = "admin@tarnwick.test";
    options.hosts = {"localhost"};
    return options;
  }

  // Pebble's root, which signs the intermediates it hands out.
  X509Ptr PebbleRoot() {
    auto chain = ParseCertChain(env_->pebble.IssuingRootPem());
    EXPECT_TRUE(chain.ok()) << chain.status().message();
    return chain.ok() ? std::move(chain->front()) : nullptr;
  }

  // Whether `chain` (leaf first) verifies up to `root`.
  static bool Verifies(const std::vector<X509Ptr>& chain, X509* root) {
    X509_STORE* store = X509_STORE_new();
    // Only the root is trusted. The rest of the chain is offered as untrusted intermediates, so
    // the leaf must chain through them to this root.
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain.front().get(), untrusted);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    // sk_X509_free releases only the stack; the certificates stay owned by `chain`.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return ok;
  }

  struct Server {
    SSL_CTX* ctx;
    std::unique_ptr<testing::TlsServer> tls;
    explicit Server(Manager& manager) : ctx(SSL_CTX_new(TLS_server_method())) {
      EXPECT_TRUE(manager.InstallOn(ctx).ok());
      tls = std::make_unique<testing::TlsServer>(ctx);
    }
    ~Server() {
      // The TLS server's thread is stopped before the context it borrows is freed.
      tls.reset();
      SSL_CTX_free(ctx);
    }
  };

  static Env* env_;
};

PebbleTest::Env* PebbleTest::env_ = nullptr;

TEST_F(PebbleTest, ObtainsCertificateOnDemandCachesItAndReusesIt) {
  testing::TempDir dir;
  const std::string cache_dir = dir.File("certs");
  X509Ptr root = PebbleRoot();
  ASSERT_NE(root, nullptr);
  std::string serial;
  {
    auto manager = Manager::Create(Options(cache_dir));
    ASSERT_TRUE(manager.ok()) << manager.status().message();
    env_->challenges.Serve(manager->get());
    Server server(**manager);

    testing::HandshakeResult result = testing::Handshake(server.tls->port(), "localhost");
    // The manager is unhooked before it goes out of scope, because the challenge thread would
    // otherwise call into a destroyed object.
    env_->challenges.Serve(nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::DnsName(result.peer.get()), "localhost");
    EXPECT_GE(env_->challenges.answered(), 1) << "pebble never asked for the HTTP-01 answer";
    serial = testing::Serial(result.peer.get());

    // The cache holds the key and the whole chain, privately.
    const std::string path = Cache(cache_dir).CertPath("localhost");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pem = testing::ReadFile(path);
    ASSERT_TRUE(CertBundle::FromPem(pem, "localhost", std::time(nullptr)).ok());
    auto chain = ParseCertChain(pem);
    ASSERT_TRUE(chain.ok());
    ASSERT_GE(chain->size(), 2u);
    EXPECT_EQ(testing::Serial(chain->front().get()), serial);
    EXPECT_TRUE(Verifies(*chain, root.get())) << "the stored chain does not lead to pebble's root";

    // Names outside the whitelist still get nothing.
    EXPECT_FALSE(testing::Handshake(server.tls->port(), "other.test").ok);
    // An empty name sends no SNI at all.
    EXPECT_FALSE(testing::Handshake(server.tls->port(), "").ok);
  }
  {
    // After a restart the cached certificate is presented, with the CA gone.
    ManagerOptions options = Options(cache_dir);
    // A port that was free a moment ago has nothing listening on it, so any ACME request fails,
    // and a successful handshake must come from the cache.
    options.directory_url = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/dir";
    auto manager = Manager::Create(options);
    ASSERT_TRUE(manager.ok()) << manager.status().message();
    Server server(**manager);
    testing::HandshakeResult result = testing::Handshake(server.tls->port(), "localhost");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::Serial(result.peer.get()), serial);
  }
}

TEST_F(PebbleTest, ConcurrentHandshakesShareOneOrder) {
  testing::TempDir dir;
  auto manager = Manager::Create(Options(dir.File("certs")));
  ASSERT_TRUE(manager.ok()) << manager.status().message();
  env_->challenges.Serve(manager->get());
  Server server(**manager);
  std::vector<std::future<testing::HandshakeResult>> handshakes;
  // Four handshakes race for a name that has no certificate yet. Identical serials show that they
  // waited on one issuance instead of each ordering its own.
  for (int i = 0; i < 4; ++i) {
    handshakes.push_back(std::async(std::launch::async, [&] {
      return testing::Handshake(server.tls->port(), "localhost");
    }));
  }
  std::vector<std::string> serials;
  for (auto& handshake : handshakes) {
    testing::HandshakeResult result = handshake.get();
    ASSERT_TRUE(result.ok) << result.error;
    serials.push_back(testing::Serial(result.peer.get()));
  }
  env_->challenges.Serve(nullptr);
  for (const std::string& serial : serials) EXPECT_EQ(serial, serials.front());
}

TEST_F(PebbleTest, RenewsCertificateDueSoonInTheBackground) {
  testing::TempDir dir;
  const std::string cache_dir = dir.File("certs");
  std::filesystem::create_directories(cache_dir);
  // A 90-day certificate of another CA that expires in five days: due for
  // renewal.
  testing::TestCa old_ca = testing::MakeTestCa();
  PKeyPtr old_key = std::move(GenerateEcKey()).value();
  const std::time_t now = std::time(nullptr);
  // Issued 85 days ago and expiring in 5 days, the certificate has 90 days of life and is well
  // inside the renewal window.
  X509Ptr old_cert = testing::IssueCert(old_ca, old_key.get(), "localhost", now + 5 * 86400, now - 85 * 86400);
  const std::string old_serial = testing::Serial(old_cert.get());
  const std::string path = Cache(cache_dir).CertPath("localhost");
  testing::WriteFile(path, PrivateKeyToPem(old_key.get()).value() + testing::CertPem(old_cert.get()));

  auto manager = Manager::Create(Options(cache_dir));
  ASSERT_TRUE(manager.ok()) << manager.status().message();
  env_->challenges.Serve(manager->get());
  Server server(**manager);
  (*manager)->Start();

  std::string new_serial;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForRenewal;
  while (std::chrono::steady_clock::now() < deadline) {
    auto chain = ParseCertChain(testing::ReadFile(path));
    // The file may be briefly missing or unparsable while being replaced; such reads simply retry
    // after 100 ms.
    if (chain.ok() && testing::Serial(chain->front().get()) != old_serial) {
      new_serial = testing::Serial(chain->front().get());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(new_serial.empty()) << "the certificate was not renewed";
  // The file is renamed into place before the manager switches over; give
  // the order thread its moment.
  testing::HandshakeResult result;
  // Retries up to 50 times at 20 ms, about one second, for the manager to start presenting the
  // renewed certificate.
  for (int i = 0; i < 50; ++i) {
    result = testing::Handshake(server.tls->port(), "localhost");
    if (result.ok && testing::Serial(result.peer.get()) == new_serial) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(testing::Serial(result.peer.get()), new_serial);
  (*manager)->Stop();
  env_->challenges.Serve(nullptr);
}

}  // namespace
}  // namespace tarnwick::acme
