// The tarnwick binary as an operator runs it: a temporary working folder
// with a configuration file, a database and a public folder, real loopback
// ports, real TLS, and signals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/testing.h"

// Declared so that posix_spawn below can hand the binary the test's own environment.
extern char** environ;

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace ht = http::testing;

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
  // Binding port 0 on the loopback address makes the kernel choose an unused port; getsockname
  // reads back which one, and the socket is closed so the binary under test can bind that port
  // itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before use as a plain number.
  return ntohs(addr.sin_port);
}

// True when an ht::RawClient to `port` reports connected(), used to tell whether anything is
// listening there.
bool PortAccepts(int port) {
  ht::RawClient c(port);
  return c.connected();
}

// Reads the whole file as bytes; a missing file yields an empty string, since nothing is inserted
// into the stream.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the binary in `dir`, its standard error captured in a file.
class Process {
 public:
  // argv[0] is TARNWICK_BINARY followed by `args`; argv holds pointers into argv_strings, so those
  // strings must live until posix_spawn returns.
  Process(const std::string& dir, const std::vector<std::string>& args) : stderr_path_(dir + "/stderr.log") {
    std::vector<std::string> argv_strings = {TARNWICK_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in `dir`, so relative paths such as config.yaml, data.db and static resolve
    // inside the working folder; stdout and stderr go to files there, truncated on each run.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed spawn leaves pid_ at -1, which the destructor then skips.
    if (posix_spawn(&pid_, TARNWICK_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Only a child whose status has not been collected is killed and reaped; once status_ is set,
  // waitpid has already released the pid.
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Stderr() const { return ReadFile(stderr_path_); }

  // Waits until standard error holds `text` or the process ended.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    // Polls every 20 ms; the whole stderr file is reread each time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      // After the process exits, the log is read once more, since the text may have been written
      // between the read above and the exit.
      if (Exited(0ms)) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt while it runs past `timeout`; -1 for a death by signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (Exited(0ms)) return status_;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  // A WNOHANG check that caches the status, so the child is reaped once and later calls return the
  // cached value; a normal exit gives its code, any other ending gives -1.
  bool Exited(std::chrono::milliseconds) {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string stderr_path_;
  std::optional<int> status_;
};

// A working folder: config.yaml, a public folder "static" with a few files.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ports are picked per test; secret.txt sits outside the public folder so the traversal
    // checks have something to find.
    http_port_ = FreePort();
    https_port_ = FreePort();
    dir_.Write("static/x.css", "body{color:red}");
    dir_.Write("static/big.js", std::string(20000, 'j'));
    dir_.Write("secret.txt", "top secret");
  }

  // main_extra is appended under "Main:" and site_extra under "Site:", so each must be lines
  // indented two spaces and ending in a newline; e.g. "  HttpsOn: false\n" gives "Main:\n
  // HttpPort: N\n  HttpsPort: M\n  Tarndb: \"data.db\"\n  HttpsOn: false\nSite:\n  UploadMaxSize:
  // 1\n".
  void WriteConfig(const std::string& main_extra, const std::string& site_extra = "") {
    dir_.Write("config.yaml", "Main:\n  HttpPort: " + std::to_string(http_port_) +
                                      "\n  HttpsPort: " + std::to_string(https_port_) +
                                      "\n  Tarndb: \"data.db\"\n" + main_extra + "Site:\n  UploadMaxSize: 1\n" +
                                      site_extra);
  }

  // Certificate files for HTTPS mode.
  void MakeCertificate() {
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    ASSERT_TRUE(ht::WriteTestCertificate(cert_, key_).ok());
  }

  // With no arguments the binary is pointed at the config.yaml in the working folder.
  std::unique_ptr<Process> Run(std::vector<std::string> args = {"-config", "config.yaml"}) {
    return std::make_unique<Process>(dir_.path(), args);
  }

  // Stops the server with SIGTERM and checks the shutdown lines and status.
  void StopAndCheck(Process& p) {
    // Requires exit status 0 within Wait's default 20 s and the three shutdown lines in exactly
    // this order: a before b before c.
    p.Signal(SIGTERM);
    std::optional<int> status = p.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string log = p.Stderr();
    size_t a = log.find("Shutting down server...");
    size_t b = log.find("db cloded");
    size_t c = log.find("Server gracefully stopped");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
  }

  std::string PlainUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }
  std::string HttpsUrl(const std::string& path) const { return "https://localhost:" + std::to_string(https_port_) + path; }
  // ca_file is cert_, so MakeCertificate must have run first for TLS fetches to verify.
  ht::FetchOptions Tls(bool http2 = false) const {
    ht::FetchOptions o;
    o.http2 = http2;
    o.ca_file = cert_;
    return o;
  }

  ht::TempDir dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string cert_, key_;
};

TEST_F(BinaryTest, PlainHttpServesStaticFilesAndNothingElse) {
  WriteConfig("  HttpsOn: false\n  PubDir: \"\"\n");  // empty PubDir: "static"
  auto p = Run();
  ASSERT_TRUE(p->WaitForLog("Web server Listen port " + std::to_string(http_port_))) << p->Stderr();

  ht::FetchResult file = ht::Fetch(PlainUrl("/static/x.css"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "body{color:red}");
  EXPECT_EQ(file.Header("Content-Type"), "text/css; charset=utf-8");
  // The same file at the top level belongs to the page router, which
  // answers 404 for now.
  ht::FetchResult page = ht::Fetch(PlainUrl("/x.css"));
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; charset=utf-8");
  // ACME challenge files come from the same folder.
  EXPECT_EQ(ht::Fetch(PlainUrl("/.well-known/acme-challenge/x.css")).body, "body{color:red}");
  // No way out of the folder.
  for (std::string path : {"/static/../secret.txt", "/static/..%2fsecret.txt", "/static/%2e%2e/secret.txt",
                           "/static/%2e%2e%2fsecret.txt", "/static/x.css%00"}) {
    ht::FetchResult r = ht::Fetch(PlainUrl(path));
    EXPECT_THAT(r.body, Not(HasSubstr("top secret"))) << path;
  }
  // Plain HTTP: no HSTS and no compression.
  ht::FetchOptions gz;
  // Asks for gzip, yet plain HTTP must answer uncompressed.
  gz.accept_gzip = true;
  ht::FetchResult big = ht::Fetch(PlainUrl("/static/big.js"), gz);
  EXPECT_EQ(big.body, std::string(20000, 'j'));
  EXPECT_EQ(big.HeaderCount("Content-Encoding"), 0);
  for (const ht::FetchResult* r : {&file, &page, &big}) EXPECT_EQ(r->HeaderCount("Strict-Transport-Security"), 0);
  StopAndCheck(*p);
}

TEST_F(BinaryTest, HttpsWithCertificateFiles) {
  MakeCertificate();
  WriteConfig("  HttpsOn: true\n  Domain: \"localhost\"\n  PubDir: \"static\"\n  TLSCrtFile: \"" + cert_ +
              "\"\n  TLSKeyFile: \"" + key_ + "\"\n");
  auto p = Run();
  ASSERT_TRUE(p->WaitForLog("Web server URL https://localhost")) << p->Stderr();
  std::string log = p->Stderr();
  std::vector<std::string> order = {"MainDomain:", "tarndb Connect to", "Register sll for domain: localhost",
                                    "TLSCrtFile :  " + cert_, "TLSKeyFile :  " + key_,
                                    "Web server Listen port " + std::to_string(https_port_),
                                    "Web server URL https://localhost"};
  // Each line is searched from where the previous one was found, so the lines must appear in the
  // log in this order.
  size_t at = 0;
  for (const std::string& line : order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  // Expected exactly once on every HTTPS answer, including the 404s and the 206 partial answer.
  const std::string kHsts = "max-age=63072000; includeSubDomains";
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    ht::FetchResult file = ht::Fetch(HttpsUrl("/static/x.css"), Tls(h2));
    ASSERT_EQ(file.curl_code, 0) << file.error;
    // The test expects 20 for HTTP/2 and 11 for HTTP/1.1 as reported by the fetch helper.
    EXPECT_EQ(file.http_version, h2 ? 20 : 11);
    EXPECT_EQ(file.body, "body{color:red}");
    ht::FetchResult missing = ht::Fetch(HttpsUrl("/static/none"), Tls(h2));
    ht::FetchResult page = ht::Fetch(HttpsUrl("/some/page"), Tls(h2));
    ht::FetchOptions ranged = Tls(h2);
    // A byte range is inclusive, so 0-3 is four bytes: "body".
    ranged.headers = {"Range: bytes=0-3"};
    ht::FetchResult part = ht::Fetch(HttpsUrl("/static/x.css"), ranged);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "body");
    for (const ht::FetchResult* r : {&file, &missing, &page, &part}) {
      EXPECT_EQ(r->HeaderCount("Strict-Transport-Security"), 1);
      EXPECT_EQ(r->Header("Strict-Transport-Security"), kHsts);
    }
    // gzip for clients that accept it, for large enough answers.
    ht::FetchOptions gz = Tls(h2);
    gz.accept_gzip = true;
    ht::FetchResult big = ht::Fetch(HttpsUrl("/static/big.js"), gz);
    EXPECT_EQ(big.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(ht::Gunzip(big.body), std::string(20000, 'j'));
    // x.css is 15 bytes and stays uncompressed even when gzip is accepted; big.js (20000 bytes) is
    // compressed only when the client accepts gzip.
    EXPECT_EQ(ht::Fetch(HttpsUrl("/static/x.css"), gz).HeaderCount("Content-Encoding"), 0);  // too small
    EXPECT_EQ(ht::Fetch(HttpsUrl("/static/big.js"), Tls(h2)).HeaderCount("Content-Encoding"), 0);
  }

  // The redirect server on HttpPort.
  struct Case {
    std::string request;
    std::string location;
  };
  // The Location keeps the Host header with its port plus path and query; the encoded %20 is
  // expected back as a space, and a POST gets the same 302.
  const Case cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/a/b?x=1&y"},
      {"GET /a/b?x=1&y HTTP/1.1\r\nHost: h:8080\r\n\r\n", "https://h:8080/a/b?x=1&y"},
      {"GET /a%20b HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/a b"},
      {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "https://h/form"},
  };
  for (const Case& c : cases) {
    ht::RawClient client(http_port_);
    client.Send(c.request);
    // Each redirect answer closes the connection, so reading until close collects the whole
    // answer.
    std::string out = client.ReadUntilClose(3s);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 302 Found\r\n"));
    EXPECT_THAT(out, HasSubstr("\r\nLocation: " + c.location + "\r\n"));
    EXPECT_THAT(out, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(out, Not(HasSubstr("Strict-Transport-Security")));
  }
  StopAndCheck(*p);
}

TEST_F(BinaryTest, Http2ClientsAgainstTheBinary) {
  MakeCertificate();
  WriteConfig("  HttpsOn: true\n  TLSCrtFile: \"" + cert_ + "\"\n  TLSKeyFile: \"" + key_ + "\"\n");
  auto p = Run();
  ASSERT_TRUE(p->WaitForLog("Web server URL")) << p->Stderr();
  std::string port = std::to_string(https_port_);
  std::string curl = "curl --http2 -s -o /dev/null -w '%{http_version} %{http_code}' --cacert " + cert_ +
                     " --resolve localhost:" + port + ":127.0.0.1 https://localhost:" + port + "/static/x.css";
  FILE* f = ::popen(curl.c_str(), "r");
  char buf[256] = {};
  // At most 255 bytes are read into the zeroed buffer.
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  EXPECT_EQ(std::string(buf, n), "2 200");

  // 400 requests over 4 connections with up to 8 concurrent streams each; 2>&1 puts h2load's error
  // output into the captured text.
  std::string h2load = "h2load -n 400 -c 4 -m 8 https://127.0.0.1:" + port + "/static/big.js 2>&1";
  f = ::popen(h2load.c_str(), "r");
  std::string out;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  EXPECT_THAT(out, HasSubstr("Application protocol: h2"));
  EXPECT_THAT(out, HasSubstr("400 succeeded, 0 failed, 0 errored, 0 timeout")) << out;
  StopAndCheck(*p);
}

TEST_F(BinaryTest, BadOptionsPrintUsageAndExit2) {
  WriteConfig("");
  // Unknown options, -config without a value, help flags and malformed dash forms must all exit
  // with status 2 and print the usage text checked below.
  const std::vector<std::vector<std::string>> cases = {
      {"-nope"}, {"-config"}, {"-h"}, {"-help"}, {"--help"}, {"---config=x"}, {"-=x"}, {"-getoldsite=1", "-bad"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto p = Run(args);
    EXPECT_EQ(p->Wait(), 2);
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr("-config"));
    EXPECT_THAT(err, HasSubstr("full path of config.yaml file"));
    EXPECT_THAT(err, HasSubstr("config/config.yaml"));
    EXPECT_THAT(err, HasSubstr("-getoldsite"));
    EXPECT_THAT(err, HasSubstr("get or not old site, 0 or 1, 2"));
  }
}

TEST_F(BinaryTest, ImportModesExitWithoutServing) {
  WriteConfig("");
  // Values 1 and 2 of getoldsite, in single-dash and double-dash forms, run an import and exit 0
  // without ever opening the HTTP port.
  for (std::vector<std::string> args : {std::vector<std::string>{"-config", "config.yaml", "-getoldsite", "1"},
                                        {"--config=config.yaml", "--getoldsite=2"}}) {
    auto p = Run(args);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr("db cloded"));
    EXPECT_THAT(p->Stderr(), Not(HasSubstr("Web server Listen port")));
    EXPECT_FALSE(PortAccepts(http_port_));
  }
}

TEST_F(BinaryTest, OtherGetoldsiteValuesServe) {
  WriteConfig("");
  // Any other value, including "01" and an empty one, starts the server normally.
  for (std::string value : {"0", "01", "x", ""}) {
    SCOPED_TRACE(value);
    auto p = Run({"-config=config.yaml", "-getoldsite=" + value});
    ASSERT_TRUE(p->WaitForLog("Web server Listen port")) << p->Stderr();
    EXPECT_TRUE(PortAccepts(http_port_));
    StopAndCheck(*p);
  }
}

TEST_F(BinaryTest, FatalStartFailures) {
  // Port already taken.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(http_port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  WriteConfig("");
  {
    auto p = Run();
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Stderr(), HasSubstr("in use"));
  }
  // HTTPS with certificate files while HttpPort is taken: the redirect
  // server fails, HTTPS goes on.
  MakeCertificate();
  WriteConfig("  HttpsOn: true\n  TLSCrtFile: \"" + cert_ + "\"\n  TLSKeyFile: \"" + key_ + "\"\n");
  {
    auto p = Run();
    ASSERT_TRUE(p->WaitForLog("Web server URL")) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr("Http2https server failed  listen tcp :" + std::to_string(http_port_)));
    EXPECT_EQ(ht::Fetch(HttpsUrl("/static/x.css"), Tls()).status, 200);
    StopAndCheck(*p);
  }
  ::close(fd);
  // HTTPS with a certificate but no key: file mode, the key cannot be loaded.
  WriteConfig("  HttpsOn: true\n  Domain: \"localhost\"\n  TLSCrtFile: \"" + cert_ + "\"\n");
  {
    auto p = Run();
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Stderr(), HasSubstr("TLSKeyFile :  \n"));
    EXPECT_FALSE(PortAccepts(https_port_));
  }
}

TEST_F(BinaryTest, SigtermLetsARunningDownloadFinish) {
  // A large file read by a throttled client is still being written when
  // the signal arrives.
  constexpr size_t kSize = 24 << 20;
  dir_.Write("static/large.bin", std::string(kSize, 'L'));
  WriteConfig("");
  auto p = Run();
  ASSERT_TRUE(p->WaitForLog("Web server Listen port")) << p->Stderr();
  ht::FetchResult result;
  std::thread client([&] {
    ht::FetchOptions o;
    o.max_recv_speed = 6 << 20;
    result = ht::Fetch(PlainUrl("/static/large.bin"), o);
  });
  std::this_thread::sleep_for(1s);
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitForLog("Shutting down server..."));
  // The process must still be alive 200 ms after the shutdown line, because the answer is still
  // being sent.
  EXPECT_EQ(p->Wait(200ms), std::nullopt);  // still writing the answer
  client.join();
  EXPECT_EQ(result.curl_code, 0) << result.error;
  EXPECT_EQ(result.body.size(), kSize);
  StopAndCheck(*p);
}

// Automatic certificates from a local ACME server (Debian's pebble): the
// challenge server answers pebble's HTTP-01 check, the certificate lands in
// "certs", and HTTPS then serves with it.
TEST_F(BinaryTest, AutomaticCertificatesFromAcmeServer) {
  const std::string pebble_cert = dir_.path() + "/pebble.pem";
  const std::string pebble_key = dir_.path() + "/pebble.key";
  ASSERT_TRUE(ht::WriteTestCertificate(pebble_cert, pebble_key).ok());
  const int acme_port = FreePort();
  const int management_port = FreePort();
  // challenge_port is both pebble's httpPort for HTTP-01 checks and the binary's
  // AcmeChallengePort, so pebble's validation requests reach the binary; the tlsPort just gets
  // another unused port.
  const int challenge_port = FreePort();
  dir_.Write("pebble.json",
                 "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(acme_port) +
                     "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(management_port) +
                     "\", \"certificate\": \"" + pebble_cert + "\", \"privateKey\": \"" + pebble_key +
                     "\", \"httpPort\": " + std::to_string(challenge_port) + ", \"tlsPort\": " +
                     std::to_string(FreePort()) + ", \"ocspResponderURL\": \"\", "
                     "\"externalAccountBindingRequired\": false}}");
  std::vector<std::string> args = {"/usr/bin/pebble", "-config", dir_.path() + "/pebble.json", "-strict=false"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The only environment pebble gets: no delay before validation and no random nonce rejection, so
  // issuance is quick and repeatable.
  std::string no_sleep = "PEBBLE_VA_NOSLEEP=1";
  std::string no_reject = "PEBBLE_WFE_NONCEREJECT=0";
  char* envp[] = {no_sleep.data(), no_reject.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() + "/pebble.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Pebble's stderr goes into the same log file as its stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pebble = -1;
  ASSERT_EQ(posix_spawn(&pebble, argv[0], &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Stops pebble on every way out of the test, including a failed ASSERT that returns early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pebble};
  ht::FetchOptions pebble_tls;
  pebble_tls.ca_file = pebble_cert;
  const std::string directory = "https://localhost:" + std::to_string(acme_port) + "/dir";
  // Polls the ACME directory up to 100 times, 100 ms apart (about 10 s), until pebble answers 200.
  for (int i = 0; i < 100 && ht::Fetch(directory, pebble_tls).status != 200; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ht::Fetch(directory, pebble_tls).status, 200) << ReadFile(dir_.path() + "/pebble.log");

  WriteConfig("  HttpsOn: true\n  Domain: \"localhost\"\n  AcmeDirectory: \"" + directory +
                  "\"\n  AcmeCAFile: \"" + pebble_cert + "\"\n  AcmeChallengePort: " + std::to_string(challenge_port) +
                  "\n",
              "  AdminEmail: \"admin@example.com\"\n");
  auto p = Run();
  ASSERT_TRUE(p->WaitForLog("Web server URL https://localhost")) << p->Stderr();

  // Trust pebble's root for the site's certificate.
  ht::FetchResult root = ht::Fetch("https://localhost:" + std::to_string(management_port) + "/roots/0", pebble_tls);
  ASSERT_EQ(root.status, 200);
  const std::string root_file = dir_.Write("pebble-root.pem", root.body);
  ht::FetchOptions site;
  site.ca_file = root_file;
  site.http2 = true;
  // A long timeout, since the first HTTPS answer depends on the certificate coming through pebble.
  site.timeout_ms = 60000;
  ht::FetchResult file = ht::Fetch(HttpsUrl("/static/x.css"), site);
  ASSERT_EQ(file.curl_code, 0) << file.error << "\n" << p->Stderr() << ReadFile(dir_.path() + "/pebble.log");
  EXPECT_EQ(file.body, "body{color:red}");
  EXPECT_EQ(file.http_version, 20);
  EXPECT_EQ(file.Header("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/certs"));

  // Everything else on the challenge server goes to HTTPS.
  ht::RawClient client(challenge_port);
  client.Send("GET /a/b?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(challenge_port) + "\r\n\r\n");
  // Reads one answer within 3 s rather than waiting for the connection to close.
  std::string out = client.ReadAnswers(1, 3s);
  EXPECT_THAT(out, StartsWith("HTTP/1.1 302 Found\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\nLocation: https://localhost/a/b?x=1\r\n"));
  StopAndCheck(*p);
}

}  // namespace
}  // namespace tarnwick
