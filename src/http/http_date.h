// HTTP dates: the IMF-fixdate form "Mon, 02 Jan 2006 15:04:05 GMT" used by
// Date, Last-Modified and the conditional request headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Formats `unix_seconds` (UTC) as an IMF-fixdate.
std::string FormatHttpDate(int64_t unix_seconds);

// Parses an IMF-fixdate, an RFC 850 date or an asctime date; nullopt when
// `text` is none of them.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// The current time as an IMF-fixdate; cached per second per thread.
const std::string& CurrentHttpDate();

}  // namespace tarnwick::http
