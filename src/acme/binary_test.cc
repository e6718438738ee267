// The tarnwick binary in automatic-certificate mode against pebble: the
// binary's own challenge server answers pebble's HTTP-01 validation, and an
// HTTPS request for "localhost" gets a certificate that chains to pebble's
// root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acme/cache.h"
#include "acme/crypto.h"
#include "acme/http_client.h"
#include "acme/pebble_server.h"
#include "acme/test_util.h"

extern char** environ;

namespace tarnwick::acme {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// The binary, run in `dir` with its standard error in a file.
class Binary {
 public:
  explicit Binary(const std::string& dir) : dir_(dir) {
    std::vector<std::string> args = {TARNWICK_BINARY, "-config", "config.yaml"};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, TARNWICK_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Binary() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Stderr() const { return testing::ReadFile(dir_ + "/stderr.log"); }

  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, then the exit status (nullopt when it does not end in time).
  std::optional<int> Stop() {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(AcmeBinaryTest, ServesHttpsWithACertificateFromTheCa) {
  if (!testing::PebbleServer::Installed()) GTEST_SKIP() << testing::kPebbleBinary << " is not installed";
  const int challenge_port = testing::FreeLoopbackPort();
  testing::PebbleServer pebble;
  ASSERT_TRUE(pebble.Start(challenge_port)) << pebble.log();

  testing::TempDir dir;
  std::filesystem::create_directories(dir.File("static"));
  testing::WriteFile(dir.File("static/x.css"), "body{color:red}");
  const int http_port = testing::FreeLoopbackPort();
  const int https_port = testing::FreeLoopbackPort();
  testing::WriteFile(dir.File("config.yaml"),
                     "Main:\n"
                     "  HttpPort: " + std::to_string(http_port) + "\n"
                     "  HttpsPort: " + std::to_string(https_port) + "\n"
                     "  HttpsOn: true\n"
                     "  Domain: \"localhost\"\n"
                     "  Tarndb: \"data.db\"\n"
                     "  PubDir: \"static\"\n"
                     "  AcmeDirectory: \"" + pebble.DirectoryUrl() + "\"\n"
                     "  AcmeCAFile: \"" + pebble.ca_file() + "\"\n"
                     "  AcmeChallengePort: " + std::to_string(challenge_port) + "\n"
                     "Site:\n"
                     "  AdminEmail: \"admin@tarnwick.test\"\n"
                     "  UploadMaxSize: 1\n");
  Binary binary(dir.path());
  ASSERT_TRUE(binary.WaitForLog("Web server URL https://localhost")) << binary.Stderr();

  // Trust only pebble's issuing root: the request succeeds only with the
  // certificate the binary obtained, served with its chain.
  const std::string root = pebble.IssuingRootPem();
  ASSERT_FALSE(root.empty());
  testing::WriteFile(dir.File("root.pem"), root);
  HttpClient client(dir.File("root.pem"), nullptr);
  auto answer = client.Get("https://localhost:" + std::to_string(https_port) + "/static/x.css");
  ASSERT_TRUE(answer.ok()) << answer.status().message() << "\n" << binary.Stderr() << pebble.log();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "body{color:red}");

  // The certificate went to the "certs" cache of the working folder.
  auto cached = Cache(dir.File("certs")).LoadCert("localhost", std::time(nullptr));
  EXPECT_TRUE(cached.ok()) << cached.status().message();

  // A request by address carries no server name: the handshake fails.
  EXPECT_FALSE(client.Get("https://127.0.0.1:" + std::to_string(https_port) + "/static/x.css").ok());

  EXPECT_EQ(binary.Stop(), std::optional<int>(0)) << binary.Stderr();
}

}  // namespace
}  // namespace tarnwick::acme
