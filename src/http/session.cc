/*
 * Holds the helpers shared by the HTTP/1.1 and HTTP/2 sessions. A Registry maps ids to weak
 * session pointers so shutdown can snapshot the live sessions and wait for the map to drain.
 * RunHandler turns handler exceptions into a 500 answer, and FinalizeResponse fixes the status and
 * body rules and sniffs a missing Content-Type. SanitizeField checks header names and neutralises
 * control characters in values, and EndpointText formats peer addresses.
 */
#include "http/session.h"

#include <exception>
#include <mutex>

#include "http/content_type.h"
#include "util/log.h"

namespace tarnwick::http::internal {

// Ids start at 1 and only grow, so 0 stays free to mean "not registered" in Session. Storing weak
// pointers means the registry never keeps a session alive.
uint64_t Registry::Add(std::weak_ptr<Session> session) {
  MutexLock lock(mu_);
  uint64_t id = next_id_++;
  sessions_.emplace(id, std::move(session));
  return id;
}

void Registry::Remove(uint64_t id) {
  MutexLock lock(mu_);
  sessions_.erase(id);
  // Waiters are woken only when the last session leaves.
  if (sessions_.empty()) empty_.notify_all();
}

std::vector<std::shared_ptr<Session>> Registry::Snapshot() {
  std::vector<std::shared_ptr<Session>> out;
  MutexLock lock(mu_);
  for (auto& [id, weak] : sessions_) {
    // Sessions already being destroyed fail lock() and are skipped. The returned shared_ptrs keep
    // the rest alive while the caller works on them outside the lock.
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool Registry::WaitEmpty(Clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS {
  // The native std::mutex is used because condition_variable needs std::unique_lock<std::mutex>.
  // It returns true at once if the map is already empty, and false if it is still non-empty at the
  // deadline.
  std::unique_lock<std::mutex> lock(mu_.native());
  return empty_.wait_until(lock, deadline, [this]() NO_THREAD_SAFETY_ANALYSIS {
    return sessions_.empty();
  });
}

void RunHandler(const ServerCore& core, Request& request, Response& response) {
  try {
    core.handler(request, response);
    return;
  } catch (const std::exception& e) {
    log::Println("http: panic serving", request.remote_addr + ":", e.what());
  } catch (...) {
    log::Println("http: panic serving", request.remote_addr + ":", "unknown exception");
  }
  // Anything the handler set before throwing, headers and body alike, is discarded before the 500
  // is built.
  response = Response();
  response.Error(500, "500 Internal Server Error");
}

bool StatusAllowsBody(int status) {
  // 1xx, 204 and 304 answers carry no body.
  return !(status < 200 || status == 204 || status == 304);
}

void FinalizeResponse(Response& response) {
  // A status outside 100–999, such as 0, becomes 500, which then allows a body.
  if (response.status < 100 || response.status > 999) response.status = 500;
  if (!StatusAllowsBody(response.status)) {
    response.body.clear();
    response.file.reset();
    return;
  }
  // The content type is sniffed from up to kSniffLength leading bytes, taken from memory or read
  // from the file at its offset. A failed read sniffs an empty buffer.
  if (response.BodySize() > 0 && !response.headers.Has("Content-Type")) {
    std::string head;
    if (response.file) {
      head.resize(std::min<uint64_t>(kSniffLength, response.file->length));
      Result<size_t> n = response.file->file->ReadAt(response.file->offset, head.data(), head.size());
      head.resize(n.ok() ? *n : 0);
    } else {
      head = response.body.substr(0, kSniffLength);
    }
    response.headers.Set("Content-Type", std::string(SniffContentType(head)));
  }
}

bool SanitizeField(std::string_view name, std::string* value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Allowed name characters are letters, digits and the listed symbols. For example, "Bad Name"
    // fails on its space.
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  for (char& c : *value) {
    // For example, "a\r\nSet-Cookie" becomes "a  Set-Cookie".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return true;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string ip = address.to_string(ec);
  if (address.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(endpoint.port());
}

}  // namespace tarnwick::http::internal
