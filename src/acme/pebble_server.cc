/*
 * Runs a Pebble ACME test server as a child process. Start writes a fresh test CA, a localhost
 * certificate and a JSON config into the temporary directory. It then spawns the binary with both
 * output streams sent to a log file and polls the directory URL until it answers. Kill terminates
 * and reaps the child and is also called by the destructor. DirectoryUrl and IssuingRootPem use
 * the ports chosen in Start and trust ca_file_.
 */
#include "acme/pebble_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "acme/http_client.h"

extern char** environ;

namespace tarnwick::acme::testing {
namespace {
// This bounds how long Start polls for the directory to answer.
constexpr auto kStartTimeout = std::chrono::seconds(20);
}

// Lets tests skip when the binary is missing or not executable.
bool PebbleServer::Installed() { return access(kPebbleBinary, X_OK) == 0; }

bool PebbleServer::Start(int http_port) {
  TestCa ca = MakeTestCa();
  PKeyPtr key = std::move(GenerateEcKey()).value();
  X509Ptr cert = IssueCert(ca, key.get(), "localhost", std::time(nullptr) + 86400);
  ca_file_ = dir_.File("ca.pem");
  WriteFile(ca_file_, CertPem(ca.cert.get()));
  WriteFile(dir_.File("pebble.crt"), CertPem(cert.get()));
  WriteFile(dir_.File("pebble.key"), PrivateKeyToPem(key.get()).value());
  acme_port_ = FreeLoopbackPort();
  management_port_ = FreeLoopbackPort();
  const int tls_port = FreeLoopbackPort();
  // httpPort is where Pebble's validator fetches HTTP challenges, so the caller passes the port
  // its challenge server listens on.
  const std::string config =
      R"({"pebble": {"listenAddress": "127.0.0.1:)" + std::to_string(acme_port_) +
      R"(", "managementListenAddress": "127.0.0.1:)" + std::to_string(management_port_) +
      R"(", "certificate": ")" + dir_.File("pebble.crt") + R"(", "privateKey": ")" + dir_.File("pebble.key") +
      R"(", "httpPort": )" + std::to_string(http_port) + R"(, "tlsPort": )" + std::to_string(tls_port) +
      R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})";
  const std::string config_path = dir_.File("pebble.json");
  WriteFile(config_path, config);

  std::vector<std::string> env_strings;
  // Inherited PEBBLE_ variables are dropped, so the two added below are the only Pebble settings
  // the child sees.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PEBBLE_")) env_strings.emplace_back(*e);
  }
  // NOSLEEP skips Pebble's validation delay, and NONCEREJECT=20 makes it reject about a fifth of
  // nonces, exercising the client's retry on bad nonces.
  env_strings.push_back("PEBBLE_VA_NOSLEEP=1");
  env_strings.push_back("PEBBLE_WFE_NONCEREJECT=20");
  std::vector<char*> envp;
  // These pointers point into env_strings and args, which must stay alive and unchanged until
  // posix_spawn returns.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {kPebbleBinary, "-config", config_path, "-strict=false"};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = dir_.File("pebble.log");
  // Opening the log as fd 1 and duplicating it onto fd 2 sends stdout and stderr to pebble.log,
  // truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  int rc = posix_spawn(&child, kPebbleBinary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return false;
  pid_ = child;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  HttpClient http(ca_file_, nullptr);
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = http.Get(DirectoryUrl());
    if (answer.ok() && answer->status == 200) return true;
    int status = 0;
    // A child that has already exited is reaped, and Start fails at once instead of waiting out
    // the timeout.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Kill();
  return false;
}

PebbleServer::~PebbleServer() { Kill(); }

void PebbleServer::Kill() {
  // A pid_ of zero or less means nothing is running or the child was already reaped, so repeated
  // calls do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // The blocking wait reaps the child so that no zombie remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PebbleServer::DirectoryUrl() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}

std::string PebbleServer::IssuingRootPem() const {
  HttpClient http(ca_file_, nullptr);
  auto roots = http.Get("https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0");
  // An empty string signals that the root could not be fetched.
  return roots.ok() && roots->status == 200 ? roots->body : std::string();
}

std::string PebbleServer::log() const { return ReadFile(dir_.File("pebble.log")); }

}  // namespace tarnwick::acme::testing
