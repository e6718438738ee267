/*
 * Maps configuration keys to the members of MainConf, SiteConf and AppConf, and implements the
 * value normalisation, the build tool-chain name and the file digest declared with them.
 * NormalizeDomain sends values that begin with "http" to UrlHost and trims "/" from all others.
 * UrlHost works on string views over the input: it rejects control characters, cuts the fragment,
 * scheme and query, then cuts userinfo and splits any port. Only the name part goes through
 * CheckHostChars. Each field table is a function-local static, built once on its first call and
 * shared by every later caller.
 */
#include "system/conf.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace tarnwick::system {

namespace {

// Keeps the span from the first to the last non-"/" character, so "//x//" gives "x" while inner
// slashes stay, as in "a/b"; an empty or all-"/" input gives "".
std::string TrimSlashes(std::string_view s) {
  size_t begin = s.find_first_not_of('/');
  if (begin == std::string_view::npos) return "";
  size_t end = s.find_last_not_of('/');
  return std::string(s.substr(begin, end - begin + 1));
}

// The cast to unsigned char keeps negative char values out of std::isxdigit, where they would be
// undefined behaviour.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters allowed in a host name as written in an address: letters,
// digits, the unreserved and sub-delimiter marks, and %-escapes.
Status CheckHostChars(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '%') {
      // An escape needs two more characters, so a "%" in either of the last two positions is an
      // error.
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
        return Status::Error("invalid URL escape in host");
      }
      // Steps over the two hex digits just checked.
      i += 2;
      continue;
    }
    // ":" and brackets are not in this set, so the caller must split off the port and any IPv6
    // literal before calling.
    if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    return Status::Error(std::string("invalid character \"") + c + "\" in host name");
  }
  return Status::OK();
}

// The host part ("host" or "host:port", as written) of an address. Accepts
// "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; an address
// without "//" after its scheme, or without a scheme, has an empty host.
Result<std::string> UrlHost(std::string_view url) {
  // Control characters anywhere in the input are errors, even in the path or fragment, so a
  // trailing newline fails.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Status::Error("invalid control character in URL");
    }
  }
  // The fragment is cut first, so a "?", "/" or "@" after "#" cannot change the host.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (!url.empty() && url[0] == ':') return Status::Error("missing protocol scheme");
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = 0;
  bool has_scheme = false;
  // Scans from the second character until ":" or a character a scheme cannot hold. "httpbin.org"
  // reaches its end without a ":" and so has no scheme.
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    for (size_t i = 1; i < url.size(); ++i) {
      char c = url[i];
      if (c == ':') {
        has_scheme = true;
        colon = i;
        break;
      }
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    }
  }
  // No scheme yields an empty host, not an error.
  if (!has_scheme) return std::string();
  std::string_view rest = url.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // "http:example.com" and "http:/example.com/" both fail here and give "".
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  // The authority runs up to the first "/", or to the end when there is none.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view name = authority;
  std::string_view port;
  // A bracketed IPv6 literal: only a ":" port may follow "]", and inside the brackets only hex
  // digits, ":", "." and "%" are allowed.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      return Status::Error("invalid port \"" + std::string(after) + "\" after host");
    }
    for (char c : authority.substr(1, close - 1)) {
      if (!IsHexDigit(c) && c != ':' && c != '.' && c != '%') {
        return Status::Error("invalid IPv6 host");
      }
    }
    // Clears the name so the brackets and colons never reach CheckHostChars, which would reject
    // them.
    name = {};
    port = after;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    name = authority.substr(0, c);
    port = authority.substr(c);
  }
  // Starts at 1 to skip the port's leading ":".
  for (size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
      return Status::Error("invalid port \"" + std::string(port) + "\" after host");
    }
  }
  RETURN_IF_ERROR(CheckHostChars(name));
  return std::string(authority);
}

}  // namespace

// The entries map each key to the member of the same name.
const config::FieldTable<MainConf>& MainConf::ConfigFields() {
  using T = MainConf;
  static const config::FieldTable<T> kTable({
      {"HttpPort", &T::HttpPort},
      {"HttpsOn", &T::HttpsOn},
      {"Domain", &T::Domain},
      {"HttpsPort", &T::HttpsPort},
      {"PubDir", &T::PubDir},
      {"ViewDir", &T::ViewDir},
      {"Tarndb", &T::Tarndb},
      {"CookieSecure", &T::CookieSecure},
      {"CookieHttpOnly", &T::CookieHttpOnly},
      {"OldSiteDomain", &T::OldSiteDomain},
      {"TLSCrtFile", &T::TLSCrtFile},
      {"TLSKeyFile", &T::TLSKeyFile},
      {"AcmeDirectory", &T::AcmeDirectory},
      {"AcmeCAFile", &T::AcmeCAFile},
      {"AcmeChallengePort", &T::AcmeChallengePort},
  });
  return kTable;
}

const config::FieldTable<SiteConf>& SiteConf::ConfigFields() {
  using T = SiteConf;
  // Entries with false are not settable from the file; the test shows a value written for
  // UploadMaxSizeByte is ignored.
  static const config::FieldTable<T> kTable({
      // Filled in by Init from the build and the program file only.
      {"RuntimeVersion", &T::RuntimeVersion, false},
      {"MD5Sums", &T::MD5Sums, false},
      {"Name", &T::Name},
      {"Desc", &T::Desc},
      {"AdminEmail", &T::AdminEmail},
      {"MainDomain", &T::MainDomain},
      {"MainNodeIds", &T::MainNodeIds},
      {"TimeZone", &T::TimeZone},
      {"HomeShowNum", &T::HomeShowNum},
      {"PageShowNum", &T::PageShowNum},
      {"TagShowNum", &T::TagShowNum},
      {"CategoryShowNum", &T::CategoryShowNum},
      {"TitleMaxLen", &T::TitleMaxLen},
      {"ContentMaxLen", &T::ContentMaxLen},
      {"PostInterval", &T::PostInterval},
      {"CommentListNum", &T::CommentListNum},
      {"CommentInterval", &T::CommentInterval},
      {"Authorized", &T::Authorized},
      {"RegReview", &T::RegReview},
      {"CloseReg", &T::CloseReg},
      {"AutoDataBackup", &T::AutoDataBackup},
      {"AutoGetTag", &T::AutoGetTag},
      {"GetTagApi", &T::GetTagApi},
      {"QQClientID", &T::QQClientID},
      {"QQClientSecret", &T::QQClientSecret},
      {"WeiboClientID", &T::WeiboClientID},
      {"WeiboClientSecret", &T::WeiboClientSecret},
      {"UploadSuffix", &T::UploadSuffix},
      {"UploadImgOnly", &T::UploadImgOnly},
      {"UploadImgResize", &T::UploadImgResize},
      {"UploadMaxSize", &T::UploadMaxSize},
      {"UploadMaxSizeByte", &T::UploadMaxSizeByte, false},  // derived by Init
      {"QiniuAccessKey", &T::QiniuAccessKey},
      {"QiniuSecretKey", &T::QiniuSecretKey},
      {"QiniuDomain", &T::QiniuDomain},
      {"QiniuBucket", &T::QiniuBucket},
      {"UpyunDomain", &T::UpyunDomain},
      {"UpyunBucket", &T::UpyunBucket},
      {"UpyunUser", &T::UpyunUser},
      {"UpyunPw", &T::UpyunPw},
  });
  return kTable;
}

const config::FieldTable<AppConf>& AppConf::ConfigFields() {
  using T = AppConf;
  // Each section key fills a whole sub-record through that record's own table.
  static const config::FieldTable<T> kTable({
      {"Main", config::NestedRecord(&T::Main)},
      {"Site", config::NestedRecord(&T::Site)},
  });
  return kTable;
}

Result<std::string> NormalizeDomain(const std::string& domain) {
  // The prefix test is case-sensitive and checks only four characters, so "httpbin.org" is parsed
  // as a URL and yields "", while "htt/" is trimmed to "htt".
  if (domain.size() >= 4 && domain.compare(0, 4, "http") == 0) return UrlHost(domain);
  return TrimSlashes(domain);
}

void NormalizeSiteConf(SiteConf& site) {
  site.MainDomain = TrimSlashes(site.MainDomain);
  // Out-of-range values are reset to 0, not clamped: 13 becomes 0, and -12 stays.
  if (site.TimeZone < kMinTimeZone || site.TimeZone > kMaxTimeZone) site.TimeZone = 0;
  if (site.UploadMaxSize < 1) site.UploadMaxSize = 1;
  // With the value capped at INT64_MAX >> 20, the shift below cannot overflow; 5 gives 5 << 20 =
  // 5242880 bytes.
  if (site.UploadMaxSize > kMaxUploadMaxSize) site.UploadMaxSize = kMaxUploadMaxSize;
  site.UploadMaxSizeByte = site.UploadMaxSize << 20;
}

// Clang is tested first because it also defines __GNUC__.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "c++ " __VERSION__;
#endif
}

std::string FileMD5Hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened yields "", the same result as a read or digest failure.
  if (fd < 0) return "";
  // The deleter frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // When allocation or init fails, the loop is skipped, but the descriptor is still closed below.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means end of file and keeps ok true; a negative count, such as reading a directory,
      // clears it.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // ok is tested first, so a null context never reaches EVP_DigestFinal_ex.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Emits the high nibble, then the low one; a 16-byte MD5 digest gives 32 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace tarnwick::system
