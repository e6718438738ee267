// The certificate manager without a CA: cache files and their modes, the
// per-handshake choice by SNI in real TLS handshakes, the whitelist, reuse of
// cached certificates after a restart, and Stop() cutting an order short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acme/acme.h"
#include "acme/cache.h"
#include "acme/http_client.h"
#include "acme/crypto.h"
#include "acme/test_util.h"

namespace tarnwick::acme {
namespace {

using testing::Handshake;
using testing::TlsServer;

// A loopback socket that listens but never accepts: connections to it hang
// (after the TCP handshake), and whether anyone connected can be checked.
class SilentListener {
 public:
  SilentListener() { fd_ = testing::ListenOnLoopback(&port_); }
  ~SilentListener() { close(fd_); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // Waits up to `ms` for a connection attempt.
  bool Connected(int ms) {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : cache_dir_(dir_.File("certs")), ca_(testing::MakeTestCa()) {}

  ManagerOptions Options(std::vector<std::string> hosts) {
    ManagerOptions options;
    // Nothing listens there: an order fails at once.
    options.directory_url = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/dir";
    options.cache_dir = cache_dir_;
    options.hosts = std::move(hosts);
    return options;
  }

  std::unique_ptr<Manager> Create(ManagerOptions options) {
    auto manager = Manager::Create(std::move(options));
    EXPECT_TRUE(manager.ok()) << manager.status().message();
    return manager.ok() ? std::move(manager).value() : nullptr;
  }

  // A started manager for "a.test" whose CA is `ca`.
  std::unique_ptr<Manager> StartWithCa(const SilentListener& ca) {
    ManagerOptions options = Options({"a.test"});
    options.directory_url = ca.Url();
    auto manager = Create(options);
    if (manager != nullptr) manager->Start();
    return manager;
  }

  // Puts a certificate for `host` into the cache under `file_host`'s name.
  std::string PutCached(const std::string& host, std::time_t not_after, std::string file_host = "",
                        std::time_t not_before = 0) {
    std::filesystem::create_directories(cache_dir_);
    PKeyPtr key = std::move(GenerateEcKey()).value();
    X509Ptr cert = testing::IssueCert(ca_, key.get(), host, not_after, not_before);
    std::string serial = testing::Serial(cert.get());
    std::string pem = PrivateKeyToPem(key.get()).value() + testing::CertPem(cert.get()) +
                      testing::CertPem(ca_.cert.get());
    testing::WriteFile(Cache(cache_dir_).CertPath(file_host.empty() ? host : file_host), pem);
    return serial;
  }

  // A TLS server whose certificates come from `manager`.
  struct Server {
    SSL_CTX* ctx;
    std::unique_ptr<TlsServer> tls;
    ~Server() {
      tls.reset();
      SSL_CTX_free(ctx);
    }
  };
  std::unique_ptr<Server> Serve(Manager& manager) {
    auto server = std::make_unique<Server>();
    server->ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_TRUE(manager.InstallOn(server->ctx).ok());
    server->tls = std::make_unique<TlsServer>(server->ctx);
    return server;
  }

  testing::TempDir dir_;
  std::string cache_dir_;
  testing::TestCa ca_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ManagerTest, CreatesCacheAndAccountKeyPrivatelyOnce) {
  cache_dir_ = dir_.File("a/b/certs");
  auto first = Create(Options({"a.test"}));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Mode(cache_dir_), 0700u);
  const std::string key_path = cache_dir_ + "/account.key";
  EXPECT_EQ(Mode(key_path), 0600u);
  const std::string key = testing::ReadFile(key_path);
  ASSERT_TRUE(PrivateKeyFromPem(key).ok());
  first.reset();
  auto second = Create(Options({"a.test"}));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(testing::ReadFile(key_path), key) << "the account key was replaced";
}

TEST_F(ManagerTest, CreateRefusesBadSettings) {
  std::filesystem::create_directories(dir_.path());
  testing::WriteFile(dir_.File("plain"), "x");
  struct Case {
    std::string name;
    std::function<void(ManagerOptions&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no directory", [](ManagerOptions& o) { o.directory_url.clear(); }, "acme: empty directory URL"},
      {"missing CA file", [&](ManagerOptions& o) { o.ca_file = dir_.File("none.pem"); },
       "acme: cannot read CA file " + dir_.File("none.pem")},
      {"cache is a file", [&](ManagerOptions& o) { o.cache_dir = dir_.File("plain"); },
       "acme: " + dir_.File("plain") + " is not a directory"},
      {"empty cache dir", [](ManagerOptions& o) { o.cache_dir.clear(); },
       "acme: empty certificate cache directory"},
  };
  for (const Case& c : cases) {
    ManagerOptions options = Options({"a.test"});
    c.change(options);
    auto manager = Manager::Create(options);
    ASSERT_FALSE(manager.ok()) << c.name;
    EXPECT_EQ(manager.status().message(), c.error) << c.name;
  }
}

TEST_F(ManagerTest, UnreadableAccountKeyIsAnErrorAndStaysAsItIs) {
  std::filesystem::create_directories(cache_dir_);
  const std::string key_path = cache_dir_ + "/account.key";
  testing::WriteFile(key_path, "not a key");
  auto manager = Manager::Create(Options({"a.test"}));
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.status().message(), "acme: account key " + key_path + ": no private key in PEM");
  EXPECT_EQ(testing::ReadFile(key_path), "not a key");
}

TEST_F(ManagerTest, HandshakeChoosesCachedCertificateBySni) {
  const std::time_t month = std::time(nullptr) + 86400 * 90;
  const std::string serial_a = PutCached("a.test", month);
  const std::string serial_b = PutCached("b.test", month);
  auto manager = Create(Options({"a.test", "B.test", " c.test", "bad_name"}));
  ASSERT_NE(manager, nullptr);
  auto server = Serve(*manager);

  struct Case {
    std::string sni;
    std::string serial;  // empty: the handshake fails
  };
  const std::vector<Case> cases = {
      {"a.test", serial_a},
      {"b.test", serial_b},
      {"A.Test", serial_a},  // host names ignore case
      {"c.test", ""},        // listed only with a leading blank
      {" c.test", ""},
      {"d.test", ""},        // not listed
      {"a.test.", ""},
      {"bad_name", ""},      // listed but not a host name
      {"", ""},              // no server name at all
  };
  for (const Case& c : cases) {
    testing::HandshakeResult result = Handshake(server->tls->port(), c.sni);
    if (c.serial.empty()) {
      EXPECT_FALSE(result.ok) << "'" << c.sni << "'";
    } else {
      ASSERT_TRUE(result.ok) << c.sni << ": " << result.error;
      EXPECT_EQ(testing::Serial(result.peer.get()), c.serial) << c.sni;
    }
  }
  // An unlisted name is refused by name, not by some later failure.
  EXPECT_NE(Handshake(server->tls->port(), "d.test").error.find("unrecognized name"), std::string::npos);
}

TEST_F(ManagerTest, ReusesCachedCertificateAfterRestartWithoutAskingTheCa) {
  const std::string serial = PutCached("a.test", std::time(nullptr) + 86400 * 90);
  const std::string path = Cache(cache_dir_).CertPath("a.test");
  const std::string before = testing::ReadFile(path);
  SilentListener ca;
  for (int run = 0; run < 2; ++run) {
    auto manager = StartWithCa(ca);
    ASSERT_NE(manager, nullptr);
    auto server = Serve(*manager);
    testing::HandshakeResult result = Handshake(server->tls->port(), "a.test");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::Serial(result.peer.get()), serial);
    manager->Stop();
  }
  EXPECT_FALSE(ca.Connected(0)) << "the manager talked to the CA";
  EXPECT_EQ(testing::ReadFile(path), before);
}

TEST_F(ManagerTest, UnusableCacheFilesAreNotPresented) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::function<void()> put;
  };
  const std::vector<Case> cases = {
      {"expired", [&] { PutCached("a.test", now - 60); }},
      {"other host's certificate", [&] { PutCached("b.test", now + 86400 * 90, "a.test"); }},
      {"garbage", [&] { testing::WriteFile(Cache(cache_dir_).CertPath("a.test"), "junk"); }},
  };
  std::filesystem::create_directories(cache_dir_);
  for (const Case& c : cases) {
    c.put();
    auto manager = Create(Options({"a.test"}));
    ASSERT_NE(manager, nullptr);
    auto server = Serve(*manager);
    // No CA is reachable, so the order the handshake starts fails.
    testing::HandshakeResult result = Handshake(server->tls->port(), "a.test");
    EXPECT_FALSE(result.ok) << c.name;
  }
}

TEST_F(ManagerTest, CertificateDueForRenewalIsStillServed) {
  const std::time_t now = std::time(nullptr);
  const std::string serial = PutCached("a.test", now + 86400 * 5, "", now - 86400 * 85);
  SilentListener ca;
  auto manager = StartWithCa(ca);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(ca.Connected(20000)) << "no renewal was started";
  auto server = Serve(*manager);
  for (int i = 0; i < 2; ++i) {
    testing::HandshakeResult result = Handshake(server->tls->port(), "a.test");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing::Serial(result.peer.get()), serial);
  }
}

// A certificate that lives shorter than the renewal margin is renewed two
// thirds into its life, not the moment it arrives (and again and again).
TEST_F(ManagerTest, ShortLivedCertificateIsNotDueAtOnce) {
  PutCached("a.test", std::time(nullptr) + 86400 * 6);
  SilentListener ca;
  auto manager = StartWithCa(ca);
  ASSERT_NE(manager, nullptr);
  auto server = Serve(*manager);
  ASSERT_TRUE(Handshake(server->tls->port(), "a.test").ok);
  EXPECT_FALSE(ca.Connected(300)) << "a fresh certificate went for renewal";
}

TEST_F(ManagerTest, UnknownChallengeTokenHasNoAnswer) {
  auto manager = Create(Options({"a.test"}));
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->HttpChallenge("abc").has_value());
  EXPECT_FALSE(manager->HttpChallenge("").has_value());
  EXPECT_FALSE(manager->InstallOn(nullptr).ok());
}

// A handshake that waits for an order whose CA never answers ends when the
// manager stops, long before the HTTP timeout would end it.
TEST_F(ManagerTest, StopCancelsAnOrderAHandshakeWaitsFor) {
  SilentListener ca;
  auto manager = StartWithCa(ca);
  ASSERT_NE(manager, nullptr);
  auto server = Serve(*manager);
  auto handshake = std::async(std::launch::async, [&] { return Handshake(server->tls->port(), "a.test"); });
  ASSERT_TRUE(ca.Connected(20000)) << "no order was started";
  const auto stop_started = std::chrono::steady_clock::now();
  manager->Stop();
  ASSERT_EQ(handshake.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, kHttpRequestTimeout);
  EXPECT_FALSE(handshake.get().ok);

  // Still usable after Stop(): Start() again, Stop() again.
  manager->Start();
  manager->Stop();
}

}  // namespace
}  // namespace tarnwick::acme
