// Application: the one object that every handler and job shares.
//
// It holds the configuration (AppConf with the Main and Site sections), the
// open database, the cookie codec, and the Qiniu zone slot. Init reads and
// normalises the settings, opens the database and creates the codec with
// fresh random keys; Close closes the database.
//
// Thread safety: Init runs before any other thread starts and Close after
// they stopped. In between, Cf and Sc are read-only and may be read by any
// number of threads without locks; Db is safe for concurrent use (see
// tarndb.h); QnZone is the one slot written while serving and guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/engine.h"
#include "tarndb/tarndb.h"
#include "util/cookie_codec.h"
#include "util/status.h"
#include "util/thread_annotations.h"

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

// The upload hosts of a Qiniu bucket's zone, as its zone lookup answers.
struct QiniuZone {
  std::vector<std::string> SrcUpHosts;
  std::vector<std::string> CdnUpHosts;
  std::string RsHost;
  std::string RsfHost;
  std::string ApiHost;
  std::string IovipHost;
};

// A slot that starts empty and is filled by the first Qiniu upload.
//
// Thread safety: Get and Set may be called from any number of threads. Two
// first uploads at once may both Set; either zone stays, both are valid.
class QiniuZoneSlot {
 public:
  // A copy of the zone, or nullopt while none was set.
  std::optional<QiniuZone> Get() const EXCLUDES(mu_);
  void Set(QiniuZone zone) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<QiniuZone> zone_ GUARDED_BY(mu_);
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

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Fills Cf from the sections "Main" and "Site" of `reader` and normalises
  // them, sets RuntimeVersion and MD5Sums (digest of the file at
  // `program_path`), opens the database file Cf.Main.Tarndb, stores
  // MainNodeIds under "main_category" in the hash "keyValue", and creates Sc
  // with fresh random keys. Logs "MainDomain:" and "tarndb Connect to".
  // Ends the process (log::Fatal) with "domain fmt err" for a Domain URL that
  // does not parse and with "Connect Error: <error>" when the database
  // cannot be opened. Call once, before other threads use the Application.
  void Init(const config::Engine& reader, const std::string& program_path);

  // Closes the database (Db is null afterwards) and logs "db cloded".
  void Close();

  AppConf Cf;
  std::unique_ptr<tarndb::DB> Db;
  std::unique_ptr<util::CookieCodec> Sc;
  QiniuZoneSlot QnZone;
};

}  // namespace tarnwick::system
