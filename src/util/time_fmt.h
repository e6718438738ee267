// TimeFmt: a stored time stamp (seconds since 1970-01-01 00:00:00 UTC) as
// text, read on the wall clock of a fixed zone a whole number of hours east
// of UTC. The host's own time zone is never consulted.
//
// Layouts are strftime-like texts. Supported fields:
//   %Y  year, at least four digits      %m  month, two digits
//   %d  day of month, two digits        %H  hour 00..23
//   %M  minute, two digits              %S  second, two digits
//   %z  offset as +hhmm                 %Z  RFC 3339 offset: "Z" or +hh:mm
//   %%  a percent sign
// Any other character, and a "%" before any other character, is copied.
//
// Thread safety: stateless; callable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarnwick::util {

// 2017-07-14 10:40:00: the layout used for the empty layout text.
inline constexpr std::string_view kTimeLayoutDefault = "%Y-%m-%d %H:%M:%S";
// 2017-07-14 10:40: topic and comment rows, topic and member pages.
inline constexpr std::string_view kTimeLayoutMinute = "%Y-%m-%d %H:%M";
// 2017-07-14T10:40:00+08:00 (or ...Z at offset 0): the Atom feed.
inline constexpr std::string_view kTimeLayoutRfc3339 = "%Y-%m-%dT%H:%M:%S%Z";

// A time stamp as callers hold it: an unsigned or signed integer, or decimal
// text. Any other value (none at all, a floating-point number, a bool)
// counts as 0.
class TimeValue {
 public:
  TimeValue() = default;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TimeValue(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  TimeValue(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  TimeValue(const char* text) : value_(std::string(text)) {}       // NOLINT
  TimeValue(const std::string& text) : value_(text) {}             // NOLINT
  // Not a time stamp type: counts as 0.
  TimeValue(double) {}  // NOLINT
  TimeValue(bool) {}    // NOLINT

  // Seconds since the epoch; nullopt for text that is not a signed 64-bit
  // decimal integer (an optional sign, then digits only). An unsigned value
  // above the signed range wraps, as a cast to int64_t does.
  std::optional<int64_t> Seconds() const;

 private:
  std::variant<std::monostate, uint64_t, int64_t, std::string> value_;
};

// Returns `value` printed with `layout` (the empty layout means
// kTimeLayoutDefault) as read on the clock of the zone `tz_hours` east of
// UTC; the empty text when `value` is text that is not a decimal integer.
std::string TimeFmt(const TimeValue& value, std::string_view layout, int tz_hours);

}  // namespace tarnwick::util
