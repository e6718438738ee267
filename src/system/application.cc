/*
 * Builds the shared Application state once at start-up. Init checks the Domain first and ends the
 * process on a bad one, then opens the database and creates the cookie codec, ending the process
 * if either fails. Close releases the database. QiniuZoneSlot serialises every read and write of
 * the zone through one mutex.
 */
#include "system/application.h"

#include "tarndb/layout.h"
#include "util/log.h"

namespace tarnwick::system {

std::optional<QiniuZone> QiniuZoneSlot::Get() const {
  // The optional is copied while the lock is held, so a caller never sees a zone that a concurrent
  // Set has only half written.
  MutexLock lock(mu_);
  return zone_;
}

void QiniuZoneSlot::Set(QiniuZone zone) {
  MutexLock lock(mu_);
  zone_ = std::move(zone);
}

void Application::Init(const config::Engine& reader, const std::string& program_path) {
  MainConf main;
  reader.GetStruct("Main", main);
  // The Domain is checked before anything is opened, so a bad URL ends the process without
  // creating the database file.
  Result<std::string> domain = NormalizeDomain(main.Domain);
  if (!domain.ok()) log::Fatal("domain fmt err", domain.status().message());
  main.Domain = *domain;

  SiteConf site;
  reader.GetStruct("Site", site);
  site.RuntimeVersion = RuntimeVersion();
  site.MD5Sums = FileMD5Hex(program_path);
  NormalizeSiteConf(site);
  log::Println("MainDomain:", site.MainDomain);

  Cf = AppConf{std::move(main), std::move(site)};

  Result<std::unique_ptr<tarndb::DB>> db = tarndb::DB::Open(Cf.Main.Tarndb);
  if (!db.ok()) log::Fatal("Connect Error: " + db.status().message());
  Db = std::move(db).value();

  // This runs on every Init, so the stored value always follows the current config. A failure is
  // only logged, and start-up goes on.
  Status stored =
      Db->Hset(tarndb::layout::kKeyValue, tarndb::layout::kKeyValueMainCategory, Cf.Site.MainNodeIds);
  if (!stored.ok()) log::Println("main_category not stored:", stored.message());

  Result<std::unique_ptr<util::CookieCodec>> codec = util::CookieCodec::CreateRandom();
  if (!codec.ok()) log::Fatal("cookie codec:", codec.status().message());
  Sc = std::move(codec).value();

  log::Println("tarndb Connect to", Cf.Main.Tarndb);
}

void Application::Close() {
  // A second Close finds Db null and only logs.
  if (Db) {
    Status st = Db->Close();
    if (!st.ok()) log::Println("db close error:", st.message());
    Db.reset();
  }
  log::Println("db cloded");
}

}  // namespace tarnwick::system
