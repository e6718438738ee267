/*
 * Implements request and response helpers that handlers share. Request::QueryValue reads from the
 * raw query. File owns a descriptor and reads it at explicit offsets. Response::SetFile, Error and
 * Redirect set the status and body together, each switching between a string body and a file
 * range. Chain and StripPrefix compose Handlers, NotFound is the standard 404, and StatusText
 * supplies reason phrases for the status line.
 */
#include "http/handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/url.h"

namespace tarnwick::http {

// The raw query is parsed again on every call, and the value of the first pair with this name is
// returned. A missing name and an empty value both give "".
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return v;
  }
  return {};
}

// A negative fd_ means no descriptor is owned, so nothing is closed.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's file offset alone, so one shared File can be read at different
// offsets by several sessions. An interrupted read is retried, a short read is returned as is, and
// 0 means end of file; the sessions treat 0 as the file having shrunk.
Result<size_t> File::ReadAt(uint64_t offset, char* buf, size_t length) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Status::Error(std::strerror(errno));
  }
}

void Response::SetFile(std::shared_ptr<const File> f, uint64_t offset, uint64_t length) {
  // The body is cleared so that a response carries either a string body or a file range, never
  // both.
  body.clear();
  file = FileRange{std::move(f), offset, length};
}

// Content-Length is removed because the body is replaced, and other headers are kept. Error(404,
// "404 page not found") yields a 19-byte body with its trailing newline.
void Response::Error(int code, std::string_view text) {
  status = code;
  file.reset();
  headers.Del("Content-Length");
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body.push_back('\n');
}

void Response::Redirect(const Request& request, std::string_view url, int code) {
  status = code;
  file.reset();
  body.clear();
  headers.Set("Location", std::string(url));
  // Only GET gets the small HTML link body; HEAD gets the Content-Type without a body, and other
  // methods get neither. The URL is HTML-escaped because it is placed inside an attribute.
  if (request.method == "GET" || request.method == "HEAD") {
    headers.Set("Content-Type", "text/html; charset=utf-8");
    if (request.method == "GET") {
      body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    }
  }
}

Handler Chain(Handler handler, const std::vector<Middleware>& middlewares) {
  // Wrapping from the last middleware back makes the first one outermost: Chain(h, {A, B}) returns
  // A(B(h)), so A runs first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

void NotFound(Request&, Response& response) { response.Error(404, "404 page not found"); }

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Request& req, Response& resp) {
    // A path shorter than the prefix compares unequal, so it gets a 404 as well.
    if (req.path.compare(0, prefix.size(), prefix) != 0) {
      NotFound(req, resp);
      return;
    }
    req.path.erase(0, prefix.size());
    // raw_path keeps the client's escaping and may not start with the literal prefix. For prefix
    // "/a b" and raw "/a%20b/x", the raw path is rebuilt as PathEscape("/x") from the already
    // stripped decoded path.
    if (req.raw_path.compare(0, prefix.size(), prefix) == 0) {
      req.raw_path.erase(0, prefix.size());
    } else {
      req.raw_path = PathEscape(req.path);
    }
    next(req, resp);
  };
}

// Codes not listed give "", and the HTTP/1 status line then uses "status code" in its place.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tarnwick::http
