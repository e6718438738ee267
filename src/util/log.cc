/*
 * Writes log lines to standard error behind a local-time prefix, retrying partial writes;
 * FatalLine writes its line and then exits with status 1.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace tarnwick::log {

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void WriteLine(std::string_view line) {
  std::string out = TimePrefix();
  out.reserve(out.size() + line.size() + 2);
  out += ' ';
  out += line;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // On an error or a zero-byte write, the rest of the line is dropped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view line) {
  WriteLine(line);
  std::exit(1);
}

}  // namespace tarnwick::log
