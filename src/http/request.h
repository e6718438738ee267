// Request: one HTTP request as a handler sees it, whatever the protocol
// (HTTP/1.x or HTTP/2) it arrived over. The server fills it completely, body
// included, before the handler runs; handlers own it for the call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace tarnwick::http {

struct Request {
  std::string method;      // "GET", "POST", ... as received
  std::string target;      // the raw request target, "/a%20b?x=1"
  std::string path;        // decoded path, "/a b"
  std::string raw_path;    // path as received, "/a%20b"
  std::string raw_query;   // text after '?', still encoded, "x=1"
  Headers headers;         // request header fields (HTTP/2: lower-case names)
  std::string body;        // whole request body
  std::string remote_addr; // peer address, "127.0.0.1:51234" or "[::1]:51234"
  bool tls = false;        // arrived over TLS
  int version = 11;        // 10, 11 or 20 (HTTP/2)
  std::string host;        // Host header, or :authority for HTTP/2

  // Path parameters a router extracted ("aid" -> "7"), in pattern order.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The value of path parameter `name`, or "" when absent.
  std::string_view PathParam(std::string_view name) const {
    for (const auto& p : path_params) {
      if (p.first == name) return p.second;
    }
    return {};
  }
  // The first decoded value of query parameter `name`, or "" when absent.
  std::string QueryValue(std::string_view name) const;
};

}  // namespace tarnwick::http
