// The tarnwick process: reads its options and configuration, starts the
// Application, then either runs one old-site import pass or serves the site
// over plain HTTP or HTTPS until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme.h"
#include "config/engine.h"
#include "http/file_server.h"
#include "http/gzip.h"
#include "http/handler.h"
#include "http/server.h"
#include "http/tls.h"
#include "router/new_router.h"
#include "system/application.h"
#include "util/log.h"
#include "util/status.h"

namespace tarnwick {
namespace {

// How long running requests may take to finish after a stop signal.
constexpr std::chrono::seconds kShutdownDeadline{10};
// Room for the multipart framing around an upload of UploadMaxSizeByte.
constexpr uint64_t kUploadBodyMargin = 1 << 20;
constexpr std::string_view kAcmeChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kHstsValue = "max-age=63072000; includeSubDomains";
constexpr int64_t kDefaultAcmeChallengePort = 80;

// ---------------------------------------------------------------- options

struct Options {
  std::string config = "config/config.yaml";
  std::string getoldsite = "0";
};

struct OptionSpec {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;
  std::string Options::*field;
};

constexpr OptionSpec kOptionSpecs[] = {
    {"config", "config/config.yaml", "full path of config.yaml file", &Options::config},
    {"getoldsite", "0", "get or not old site, 0 or 1, 2", &Options::getoldsite},
};

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& spec : kOptionSpecs) {
    out += "  -" + std::string(spec.name) + " string\n    \t" + std::string(spec.help) + " (default \"" +
           std::string(spec.default_value) + "\")\n";
  }
  return out;
}

// Parses the words after the program name: "-name value", "--name value",
// "-name=value" or "--name=value". Parsing stops at the first word that is
// not an option, or after "--". Errors: the reason, to be shown above the
// usage text ("" for -h and -help).
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Status::Error("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Status::Error("");
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptionSpecs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return Status::Error("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= args.size()) return Status::Error("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    options.*(spec->field) = std::string(*value);
  }
  return options;
}

// ---------------------------------------------------------------- import

// The old-site import pass, "1" from the remote site, "2" from the local
// copy. The import module replaces this entry point; until then a pass does
// nothing.
Status RunOldSiteImport(system::Application& app, std::string_view mode) {
  (void)app;
  (void)mode;
  return Status::OK();
}

// ---------------------------------------------------------------- jobs

// The periodic job task (MainCronJob) starts here once the job module
// exists; it will run on a thread of its own that ends with the process.
void StartJobTask(system::Application& app) { (void)app; }

// ---------------------------------------------------------------- routes

// The page and action router mounted at "/*". A table that does not build
// is a fault of this program, not of the configuration.
http::Handler NewPageRouter(system::Application& app) {
  Result<http::Handler> pages = router::NewRouter(app);
  if (!pages.ok()) log::Fatal("router:", pages.status().message());
  return std::move(pages).value();
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ACME challenge files and "/static/*" from the public folder, every other
// path to the page router.
http::Handler NewRootRouter(system::Application& app) {
  std::string pub_dir = app.Cf.Main.PubDir.empty() ? "static" : app.Cf.Main.PubDir;
  http::Handler files = http::FileServer(pub_dir);
  http::Handler challenge_files = http::StripPrefix(std::string(kAcmeChallengePrefix), files);
  http::Handler static_files = http::StripPrefix(std::string(kStaticPrefix), files);
  http::Handler pages = NewPageRouter(app);
  return [challenge_files, static_files, pages](http::Request& r, http::Response& w) {
    if (HasPrefix(r.path, kAcmeChallengePrefix)) return challenge_files(r, w);
    if (HasPrefix(r.path, kStaticPrefix)) return static_files(r, w);
    pages(r, w);
  };
}

// Bytes >= 0x80 as %XX, so that a Location value stays ASCII.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The redirect server's handler: every request goes to the same host and
// path over HTTPS.
void redirectHandler(http::Request& r, http::Response& w) {
  std::string target = "https://" + r.host + r.path;
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.headers.Set("Connection", "close");
  w.Redirect(r, HexEscapeNonAscii(target), 302);
}

// Adds the HSTS header to every answer of `next`.
http::Handler stlAge(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    w.headers.Add("Strict-Transport-Security", std::string(kHstsValue));
    next(r, w);
  };
}

// The ACME challenge server's handler: key authorizations of pending
// challenges, and a redirect to HTTPS for everything else.
http::Handler ChallengeHandler(acme::Manager& manager) {
  return [&manager](http::Request& r, http::Response& w) {
    if (HasPrefix(r.path, kAcmeChallengePrefix)) {
      std::optional<std::string> key = manager.HttpChallenge(std::string_view(r.path).substr(kAcmeChallengePrefix.size()));
      if (!key) return w.Error(404, "404 page not found");
      w.headers.Set("Content-Type", "text/plain");
      w.Write(*key);
      return;
    }
    std::string host = r.host;
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      host.resize(colon);
    }
    std::string target = "https://" + host + r.raw_path;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
    w.Redirect(r, HexEscapeNonAscii(target), 302);
  };
}

std::vector<std::string> SplitDomains(const std::string& domain) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = domain.find(',', start);
    out.push_back(domain.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---------------------------------------------------------------- servers

std::unique_ptr<http::Server> ListenOrFatal(http::ServerOptions options, http::Handler handler, int64_t port) {
  if (port < 0 || port > 65535) log::Fatal("listen tcp: address " + std::to_string(port) + ": invalid port");
  options.port = static_cast<uint16_t>(port);
  Result<std::unique_ptr<http::Server>> server = http::Server::Listen(std::move(options), std::move(handler));
  if (!server.ok()) log::Fatal(server.status().message());
  (*server)->Start();
  return std::move(*server);
}

http::ServerOptions MainServerOptions(const system::AppConf& cf) {
  http::ServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(10);
  options.max_body_bytes = static_cast<uint64_t>(cf.Site.UploadMaxSizeByte) + kUploadBodyMargin;
  return options;
}

// Everything that serves while the process runs.
struct Serving {
  std::unique_ptr<acme::Manager> manager;
  std::unique_ptr<http::Server> side;  // the redirect or the challenge server
  std::unique_ptr<http::Server> main;
};

void ServePlain(system::Application& app, http::Handler root, Serving* serving) {
  const system::MainConf& m = app.Cf.Main;
  serving->main = ListenOrFatal(MainServerOptions(app.Cf), std::move(root), m.HttpPort);
  log::Println("Web server Listen port", m.HttpPort);
}

void ServeHttps(system::Application& app, http::Handler root, Serving* serving) {
  const system::MainConf& m = app.Cf.Main;
  log::Println("Register sll for domain:", m.Domain);
  log::Println("TLSCrtFile : ", m.TLSCrtFile);
  log::Println("TLSKeyFile : ", m.TLSKeyFile);
  root = stlAge(std::move(root));

  Result<std::shared_ptr<http::TlsContext>> tls = http::TlsContext::Create({"h2", "http/1.1"});
  if (!tls.ok()) log::Fatal(tls.status().message());

  if (!m.Domain.empty() && m.TLSCrtFile.empty() && m.TLSKeyFile.empty()) {
    acme::ManagerOptions options;
    if (!m.AcmeDirectory.empty()) options.directory_url = m.AcmeDirectory;
    options.cache_dir = "certs";
    options.email = app.Cf.Site.AdminEmail;
    options.hosts = SplitDomains(m.Domain);
    options.ca_file = m.AcmeCAFile;
    Result<std::unique_ptr<acme::Manager>> manager = acme::Manager::Create(std::move(options));
    if (!manager.ok()) log::Fatal(manager.status().message());
    serving->manager = std::move(*manager);
    if (Status st = serving->manager->InstallOn((*tls)->native_handle()); !st.ok()) log::Fatal(st.message());
    serving->manager->Start();
    int64_t port = m.AcmeChallengePort == 0 ? kDefaultAcmeChallengePort : m.AcmeChallengePort;
    serving->side = ListenOrFatal(http::ServerOptions(), ChallengeHandler(*serving->manager), port);
  } else {
    if (Status st = (*tls)->LoadPemFiles(m.TLSCrtFile, m.TLSKeyFile); !st.ok()) log::Fatal(st.message());
    if (m.HttpPort < 0 || m.HttpPort > 65535) {
      log::Println("Http2https server failed ", "listen tcp: address " + std::to_string(m.HttpPort) + ": invalid port");
    } else {
      http::ServerOptions options;
      options.port = static_cast<uint16_t>(m.HttpPort);
      Result<std::unique_ptr<http::Server>> redirect = http::Server::Listen(options, redirectHandler);
      if (redirect.ok()) {
        serving->side = std::move(*redirect);
        serving->side->Start();
      } else {
        log::Println("Http2https server failed ", redirect.status().message());
      }
    }
  }

  http::ServerOptions options = MainServerOptions(app.Cf);
  options.max_header_bytes = static_cast<size_t>(app.Cf.Site.UploadMaxSizeByte);
  options.tls = std::move(*tls);
  serving->main = ListenOrFatal(std::move(options), http::GzipHandler(std::move(root)), m.HttpsPort);
  log::Println("Web server Listen port", m.HttpsPort);
  log::Println("Web server URL", "https://" + m.Domain);
}

int Main(int argc, char** argv) {
  // Stop signals are taken by sigwait below; block them before any thread
  // starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string program = argc > 0 ? argv[0] : "tarnwick";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Result<Options> options = ParseOptions(args);
  if (!options.ok()) {
    std::string text = options.status().message().empty() ? "" : options.status().message() + "\n";
    text += Usage(program);
    std::fputs(text.c_str(), stderr);
    return 2;
  }

  config::Engine reader = config::LoadConfig(options->config);
  system::Application app;
  app.Init(reader, program);

  if (options->getoldsite == "1" || options->getoldsite == "2") {
    RunOldSiteImport(app, options->getoldsite).IgnoreError();
    app.Close();
    return 0;
  }

  StartJobTask(app);
  http::Handler root = NewRootRouter(app);
  Serving serving;
  if (app.Cf.Main.HttpsOn) {
    ServeHttps(app, std::move(root), &serving);
  } else {
    ServePlain(app, std::move(root), &serving);
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  log::Println("Shutting down server...");
  Status shutdown = serving.main->Shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
  app.Close();
  log::Println("Server gracefully stopped");
  if (!shutdown.ok()) {
    // Handlers still running past the deadline would hold up the servers'
    // destructors; the process ends without waiting for them.
    std::_Exit(0);
  }
  if (serving.manager) serving.manager->Stop();
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::Main(argc, argv); }
