// The configuration records: AppConf with its sections MainConf ("Main",
// process and server) and SiteConf ("Site", the forum), their field tables
// for the configuration reader, and the normalisation that Application::Init
// applies to them.
//
// Thread safety: plain records; after Init they are only read.
#pragma once

#include <cstdint>
#include <string>

#include "config/engine.h"
#include "util/status.h"

namespace tarnwick::system {

// Section "Main": process and server. Integer settings are 64-bit.
struct MainConf {
  int64_t HttpPort = 0;
  bool HttpsOn = false;
  std::string Domain;  // normalised by Init: bare host (or "a,b" list)
  int64_t HttpsPort = 0;
  std::string PubDir;  // empty means "static"
  std::string ViewDir;
  std::string Tarndb;  // database file path
  bool CookieSecure = false;
  bool CookieHttpOnly = false;
  std::string OldSiteDomain;
  std::string TLSCrtFile;
  std::string TLSKeyFile;
  // Automatic certificates: the ACME directory address (empty means the
  // public default directory), extra PEM trust for the ACME server, and the
  // port of the challenge server (0 means 80).
  std::string AcmeDirectory;
  std::string AcmeCAFile;
  int64_t AcmeChallengePort = 0;

  static const config::FieldTable<MainConf>& ConfigFields();
};

// Section "Site": the forum.
struct SiteConf {
  std::string RuntimeVersion;  // set by Init, never read from the file
  std::string MD5Sums;         // set by Init, never read from the file
  std::string Name;
  std::string Desc;
  std::string AdminEmail;
  std::string MainDomain;  // "/" trimmed at both ends by Init
  std::string MainNodeIds;
  int64_t TimeZone = 0;  // -12..12 after Init
  int64_t HomeShowNum = 0;
  int64_t PageShowNum = 0;
  int64_t TagShowNum = 0;
  int64_t CategoryShowNum = 0;
  int64_t TitleMaxLen = 0;
  int64_t ContentMaxLen = 0;
  int64_t PostInterval = 0;
  int64_t CommentListNum = 0;
  int64_t CommentInterval = 0;
  bool Authorized = false;
  bool RegReview = false;
  bool CloseReg = false;
  bool AutoDataBackup = false;
  bool AutoGetTag = false;
  std::string GetTagApi;
  int64_t QQClientID = 0;
  std::string QQClientSecret;
  int64_t WeiboClientID = 0;
  std::string WeiboClientSecret;
  std::string UploadSuffix;
  bool UploadImgOnly = false;
  bool UploadImgResize = false;
  int64_t UploadMaxSize = 0;      // MiB, at least 1 after Init
  int64_t UploadMaxSizeByte = 0;  // set by Init: UploadMaxSize << 20
  std::string QiniuAccessKey;
  std::string QiniuSecretKey;
  std::string QiniuDomain;
  std::string QiniuBucket;
  std::string UpyunDomain;
  std::string UpyunBucket;
  std::string UpyunUser;
  std::string UpyunPw;

  static const config::FieldTable<SiteConf>& ConfigFields();
};

struct AppConf {
  MainConf Main;
  SiteConf Site;

  static const config::FieldTable<AppConf>& ConfigFields();
};

// Bounds applied by Init.
inline constexpr int64_t kMinTimeZone = -12;
inline constexpr int64_t kMaxTimeZone = 12;
// UploadMaxSize is kept at most this, so that UploadMaxSize << 20 fits.
inline constexpr int64_t kMaxUploadMaxSize = INT64_MAX >> 20;

// Domain normalisation of Init: a value of at least four characters that
// begins with "http" is parsed as a URL and only its host (and port, as
// written) is kept, empty when it has none; any other value loses every "/"
// at both ends. Errors: the URL parser's error text.
Result<std::string> NormalizeDomain(const std::string& domain);

// The Site normalisation of Init: MainDomain trimmed of "/" at both ends;
// TimeZone outside -12..12 becomes 0; UploadMaxSize below 1 becomes 1 (and
// above kMaxUploadMaxSize that bound); UploadMaxSizeByte = UploadMaxSize << 20.
void NormalizeSiteConf(SiteConf& site);

// The tool chain that built the program, e.g. "g++ 12.2.0".
std::string RuntimeVersion();

// Lower-case hexadecimal MD5 of the file at `path`; "" when it cannot be
// read.
std::string FileMD5Hex(const std::string& path);

}  // namespace tarnwick::system
