#include "acme/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace tarnwick::acme {

namespace {
constexpr char kUserAgent[] = "tarnwick-acme/1";
}

struct HttpClient::Transfer {
  HttpResponse response;
  Canceller* cancel = nullptr;
  size_t header_bytes = 0;
  bool too_large = false;

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->response.body.size() + n > kMaxHttpResponseBytes) {
      t->too_large = true;
      return 0;  // aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > kMaxHttpHeaderBytes) {
      t->too_large = true;
      return 0;
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {  // a new response (after 100 Continue): start over
      t->response.headers.clear();
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    t->response.headers[name] = std::string(value);
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancel != nullptr && t->cancel->cancelled() ? 1 : 0;
  }
};

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::string ca_file, Canceller* cancel)
    : ca_file_(std::move(ca_file)), cancel_(cancel), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<HttpResponse> HttpClient::Get(const std::string& url) {
  return Perform(url, "GET", nullptr, {});
}

Result<HttpResponse> HttpClient::Head(const std::string& url) {
  return Perform(url, "HEAD", nullptr, {});
}

Result<HttpResponse> HttpClient::PostJose(const std::string& url, const std::string& body,
                                          std::string_view accept) {
  return Perform(url, "POST", &body, accept);
}

Result<HttpResponse> HttpClient::Perform(const std::string& url, std::string_view method,
                                         const std::string* body, std::string_view accept) {
  if (curl_ == nullptr) return Status::Error("cannot create an HTTP client");
  if (cancel_ != nullptr && cancel_->cancelled()) return Status::Error("cancelled");
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.cancel = cancel_;
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/jose+json");
  if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + std::string(accept)).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The CA names further URLs in its answers; never follow them anywhere
  // but to HTTPS.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kHttpConnectTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kHttpRequestTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    if (transfer.too_large) return Status::Error(std::string(method) + " " + url + ": answer too large");
    if (code == CURLE_ABORTED_BY_CALLBACK) return Status::Error("cancelled");
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
    return Status::Error(std::string(method) + " " + url + ": " + text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace tarnwick::acme
