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
#include "system/conf.h"
#include "tarndb/tarndb.h"
#include "util/cookie_codec.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace tarnwick::system {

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
