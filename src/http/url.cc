/*
 * URL and HTML text helpers, all working byte by byte and keeping no state. PercentDecode turns
 * %XX into bytes. The escapers build new strings with uppercase hex through AppendEscaped.
 * CleanPath normalizes a path by keeping its segments on a stack. SplitTarget cuts a request
 * target at the first '?', and ParseQuery splits the query on '&' and '=' and decodes both halves
 * through PercentDecode with '+' as a space.
 */
#include "http/url.h"

namespace tarnwick::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Takes unsigned char so that c >> 4 stays in 0..15 for bytes >= 0x80. Example: ' ' (0x20) gives 2
// and 0, so "%20".
void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the '%'. For "ok%", i is 2 and size 3 < 5, so it fails.
      if (text.size() < i + 3) return Status::Error("invalid URL escape");
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Status::Error("invalid URL escape");
      // Example: "%2f" gives 2 * 16 + 15 = 47, which is '/'. "%00" yields a NUL byte, which is
      // kept.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t slash = path.find('/');
  // Only the first segment is checked. "x:y" has no '/', so substr(0, npos) is the whole path, ':'
  // is found and "./" is prepended; "a/x:y" is left alone.
  if (path.substr(0, slash).find(':') != std::string_view::npos) out = "./";
  for (unsigned char c : path) {
    if (IsUnreserved(c) || c == '/' || c == ';' || c == ':' || c == '@' || c == '&' ||
        c == '=' || c == '+' || c == '$' || c == ',' || c == '!' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= gives one more pass after the last '/', so a final segment is read. For "/a/", that
  // pass sees an empty part and skips it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." pops a real segment. With nothing to pop, a rooted path drops it ("/.." gives "/"),
      // while a relative path keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", ends here as ".".
  if (out.empty()) return ".";
  return out;
}

std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < raw_query.size()) {
    size_t j = raw_query.find('&', i);
    if (j == std::string_view::npos) j = raw_query.size();
    std::string_view pair = raw_query.substr(i, j - i);
    // Advances before the checks, so a skipped or failed pair still moves the scan on.
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without '=' gets an empty value, so "c" gives ("c", "").
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> n = PercentDecode(name, true);
    Result<std::string> v = PercentDecode(value, true);
    // A bad escape in either half drops the whole pair; the other pairs are kept.
    if (!n.ok() || !v.ok()) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

}  // namespace tarnwick::http
