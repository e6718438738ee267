/*
 * Provides test helpers. Fetch and FetchAll drive libcurl easy and multi handles and collect body,
 * headers, status and protocol version into a FetchResult. WriteTestCertificate uses OpenSSL to
 * make a self-signed P-256 certificate for localhost and 127.0.0.1. RawClient is a blocking
 * loopback TCP socket whose poll-based reads stop on close, on timeout, or once a given number of
 * Content-Length-framed answers have arrived. Gunzip inflates gzip data. The handle MakeEasy
 * builds points at the FetchResult and CurlSlists it is given, so both must outlive the transfer.
 */
#include "http/testing.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "http/headers.h"

namespace tarnwick::http::testing {

namespace fs = std::filesystem;

std::string FetchResult::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // The comparison ignores case and the first match wins. An absent header gives an empty
    // string, the same as an empty value.
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

int FetchResult::HeaderCount(const std::string& name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += EqualsIgnoreCase(n, name) ? 1 : 0;
  return count;
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  // Returning size * n tells libcurl that every byte was consumed.
  static_cast<FetchResult*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each status line clears the collected headers, so only the final answer's headers remain.
  // Lines without a colon, such as the blank end line, are ignored.
  if (line.rfind("HTTP/", 0) == 0) {
    result->headers.clear();  // a new answer (after 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    result->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

struct CurlSlists {
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Freed when the object leaves scope, which in Fetch comes after curl_easy_cleanup.
  ~CurlSlists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

CURL* MakeEasy(const std::string& url, const FetchOptions& o, FetchResult* result, CurlSlists* lists) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, result);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, result);
  // CURL_HTTP_VERSION_2TLS asks for HTTP/2 over TLS and lets the server choose HTTP/1.1 instead.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.max_recv_speed > 0) {
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(o.max_recv_speed));
  }
  // https://localhost:PORT goes to 127.0.0.1.
  size_t host_at = url.find("://localhost:");
  if (host_at != std::string::npos) {
    std::string port = url.substr(host_at + 13);
    port = port.substr(0, port.find_first_not_of("0123456789"));
    lists->resolve = curl_slist_append(lists->resolve, ("localhost:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, lists->resolve);
  }
  for (const std::string& h : o.headers) lists->headers = curl_slist_append(lists->headers, h.c_str());
  if (o.accept_gzip) lists->headers = curl_slist_append(lists->headers, "Accept-Encoding: gzip");
  if (lists->headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lists->headers);
  if (!o.body.empty() || o.method == "POST") {
    // CURLOPT_POSTFIELDS does not copy the data, so options.body must stay alive until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  if (o.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!o.method.empty() && o.method != "GET" && o.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  return c;
}

void Collect(CURL* c, CURLcode code, FetchResult* result) {
  result->curl_code = code;
  if (code != CURLE_OK) result->error = curl_easy_strerror(code);
  // A transfer that got no answer reports status 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result->status);
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  // Any version other than 2.0 or 1.0 is reported as 11.
  result->http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
}

}  // namespace

FetchResult Fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  CurlSlists lists;
  CURL* c = MakeEasy(url, options, &result, &lists);
  CURLcode code = curl_easy_perform(c);
  Collect(c, code, &result);
  curl_easy_cleanup(c);
  return result;
}

std::vector<FetchResult> FetchAll(const std::vector<std::string>& urls, const FetchOptions& options) {
  // Both vectors are sized before any pointer into them is taken, and they never grow afterwards,
  // so &results[i] and &lists[i] stay valid.
  std::vector<FetchResult> results(urls.size());
  std::vector<CurlSlists> lists(urls.size());
  std::vector<CURL*> easies;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  for (size_t i = 0; i < urls.size(); ++i) {
    CURL* c = MakeEasy(urls[i], options, &results[i], &lists[i]);
    // PIPEWAIT makes each handle wait to share an existing HTTP/2 connection rather than open its
    // own. The index i stored in PRIVATE maps each finished message back to its result.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(multi, c);
    easies.push_back(c);
  }
  int running = 1;
  // Drives all transfers until none is running, waiting up to 100ms for socket activity between
  // rounds.
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  // Completion messages are read only after every transfer has ended.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    size_t i = reinterpret_cast<size_t>(priv);
    Collect(msg->easy_handle, msg->data.result, &results[i]);
  }
  for (CURL* c : easies) {
    curl_multi_remove_handle(multi, c);
    curl_easy_cleanup(c);
  }
  curl_multi_cleanup(multi);
  return results;
}

Status WriteTestCertificate(const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Status::Error("cannot generate key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The value 2 selects X.509 version 3. The serial is a random non-negative 31-bit number.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
  // Validity runs from one hour ago to seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate serve as its own trust anchor when clients load it
  // as ca_file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return Status::Error("cannot build extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Status::Error("cannot sign");
  FILE* f = std::fopen(cert_file.c_str(), "wb");
  if (!f) return Status::Error("cannot write " + cert_file);
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "wb");
  if (!f) return Status::Error("cannot write " + key_file);
  // The private key is written without encryption.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return Status::OK();
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may write only part of the data, so this loops until everything is sent. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads what is available within `deadline`; false on close or timeout.
bool ReadSome(int fd, std::chrono::steady_clock::time_point deadline, std::string* out, bool* closed) {
  // Returns false on timeout, on a poll error, or on close. Only close sets *closed, which is when
  // recv returns 0 or fails.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    *closed = true;
    return false;
  }
  out->append(buf, static_cast<size_t>(n));
  return true;
}

// Number of complete answers with Content-Length at the start of `data`.
int CountAnswers(const std::string& data) {
  // An answer whose headers lack "Content-Length: " counts as header-only, so "HTTP/1.1 100
  // Continue\r\n\r\n" counts as one answer. With Content-Length: 5, an answer needs end + 4 + 5
  // bytes before it counts.
  int count = 0;
  size_t pos = 0;
  while (true) {
    size_t end = data.find("\r\n\r\n", pos);
    if (end == std::string::npos) return count;
    std::string head = data.substr(pos, end - pos);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    if (data.size() < end + 4 + length) return count;
    pos = end + 4 + length;
    ++count;
  }
}

}  // namespace

std::string RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  std::string out;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns whatever arrived, whether the read ended on close or on timeout.
  while (ReadSome(fd_, deadline, &out, &closed)) {
  }
  return out;
}

std::string RawClient::ReadAnswers(int count, std::chrono::milliseconds timeout) {
  std::string out;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stops once count answers are complete, or on close or timeout.
  while (CountAnswers(out) < count && ReadSome(fd_, deadline, &out, &closed)) {
  }
  return out;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::string ignored;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadSome(fd_, deadline, &ignored, &closed)) {
  }
  // True only if the peer closed before the deadline. Any data read is thrown away.
  return closed;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Any error or truncated input yields an empty string.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace tarnwick::http::testing
