// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2024/03/01 12:00:05 "), items joined by one blank.
// There are no levels. Fatal() writes its line and ends the process with
// status 1.
//
// Thread safety: each line is written with a single write(2), so lines from
// different threads never interleave.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tarnwick::log {

// Writes "<date time> <line>\n" to standard error.
void WriteLine(std::string_view line);
// The prefix for the current local time, without the trailing blank.
std::string TimePrefix();

// Items are formatted with operator<< and joined by one blank.
template <typename... Items>
std::string Join(const Items&... items) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << items, first = false), ...);
  return out.str();
}

template <typename... Items>
void Println(const Items&... items) {
  WriteLine(Join(items...));
}

[[noreturn]] void FatalLine(std::string_view line);

template <typename... Items>
[[noreturn]] void Fatal(const Items&... items) {
  FatalLine(Join(items...));
}

}  // namespace tarnwick::log
