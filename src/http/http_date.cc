/*
 * Converts between Unix seconds and HTTP date text. Formatting always uses UTC, and parsing
 * accepts any of three date forms. CurrentHttpDate keeps one formatted string per thread and
 * reformats it only when the clock second changes.
 */
#include "http/http_date.h"

#include <ctime>
#include <string>

namespace tarnwick::http {

std::string FormatHttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared static buffer, so concurrent calls do not
  // interfere.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // strptime's %a/%b accept English names in the C locale, which is what a
  // server process runs with.
  static const char* const kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* format : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // A format matches only when strptime consumed the whole string, so trailing text rejects it.
    // timegm reads the parsed fields as UTC.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // The returned reference stays valid for the thread, but a call in a later second overwrites its
  // text.
  if (now != cached_second) {
    cached_second = now;
    cached = FormatHttpDate(now);
  }
  return cached;
}

}  // namespace tarnwick::http
