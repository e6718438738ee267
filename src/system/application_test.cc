/*
 * Tests Application::Init and Close against a real config file and database in a temporary folder,
 * capturing stderr to check the log lines. AppFixture always points Tarndb at forum.db in that
 * folder, so every Init within one test opens the same database. Table cases trace how Domain,
 * TimeZone and UploadMaxSize are normalised. Two tests run Init twice to see what survives a
 * restart, one drives QiniuZoneSlot from several threads, and death tests check that Init exits
 * with code 1.
 */
#include "system/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tarndb/layout.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A temporary working folder with a configuration file and a database path.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    db_path_ = dir_ + "/forum.db";
  }

  // Writes config.yaml with the given sections and returns its reader.
  config::Engine Reader(const std::string& main_extra, const std::string& site = "") {
    std::string path = dir_ + "/config.yaml";
    // Each line of main_extra and site must be indented two spaces and end in a newline, because
    // it is pasted straight under its section header.
    std::ofstream(path) << "Main:\n  Tarndb: " << db_path_ << "\n"
                        << main_extra << "Site:\n  Name: t\n" << site;
    return config::LoadConfig(path);
  }

  tarnwick::testing::TempDir tmp_{"tarnwick_app_"};
  std::string dir_;
  std::string db_path_;
};

// The digest is taken of the running test binary, so the expected value is computed the same way
// rather than fixed.
const char* kProgram = "/proc/self/exe";

TEST_F(AppFixture, InitFillsEverythingAndLogs) {
  config::Engine reader = Reader(
      "  Domain: https://forum.example.com:8443/x/\n  HttpPort: 8080\n",
      "  MainDomain: https://forum.example.com/\n  MainNodeIds: \"1,2\"\n"
      "  TimeZone: 8\n  UploadMaxSize: 5\n");
  Application app;
  ::testing::internal::CaptureStderr();
  app.Init(reader, kProgram);
  std::string log = ::testing::internal::GetCapturedStderr();

  // Scheme and path are dropped, while the port stays.
  EXPECT_EQ(app.Cf.Main.Domain, "forum.example.com:8443");
  EXPECT_EQ(app.Cf.Main.HttpPort, 8080);
  EXPECT_EQ(app.Cf.Site.MainDomain, "https://forum.example.com");
  EXPECT_EQ(app.Cf.Site.TimeZone, 8);
  // UploadMaxSize is given in MiB: 5 becomes 5 * 1048576 bytes.
  EXPECT_EQ(app.Cf.Site.UploadMaxSizeByte, 5 * 1048576);
  EXPECT_EQ(app.Cf.Site.MD5Sums, FileMD5Hex(kProgram));
  EXPECT_EQ(app.Cf.Site.MD5Sums.size(), 32u);
  EXPECT_EQ(app.Cf.Site.RuntimeVersion, RuntimeVersion());
  ASSERT_NE(app.Db, nullptr);
  ASSERT_NE(app.Sc, nullptr);
  tarndb::Reply r = app.Db->Hget(tarndb::layout::kKeyValue, tarndb::layout::kKeyValueMainCategory);
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.String(), "1,2");
  EXPECT_FALSE(app.QnZone.Get().has_value());

  // The leading space skips the log prefix. The trailing newline shows that the slash at the end
  // of MainDomain was removed.
  EXPECT_THAT(log, HasSubstr(" MainDomain: https://forum.example.com\n"));
  EXPECT_THAT(log, HasSubstr(" tarndb Connect to " + db_path_ + "\n"));
  EXPECT_LT(log.find("MainDomain:"), log.find("tarndb Connect to"));

  ::testing::internal::CaptureStderr();
  app.Close();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" db cloded\n"));
  EXPECT_EQ(app.Db, nullptr);
}

TEST_F(AppFixture, SettingsNormalisedByInit) {
  struct Case {
    std::string main;
    std::string site;
    std::string domain;
    int64_t time_zone;
    int64_t upload_bytes;
  };
  // TimeZone 13 and -13 become 0, while -12 stays. UploadMaxSize 0 or -3 becomes 1 MiB.
  // "/example.com/" loses its slashes, and "htt" passes unchanged. A quoted "8" also ends as 0.
  const Case cases[] = {
      {"  Domain: http://example.com/path/\n", "  TimeZone: 13\n  UploadMaxSize: 0\n",
       "example.com", 0, 1048576},
      {"  Domain: /example.com/\n", "  TimeZone: -12\n  UploadMaxSize: -3\n", "example.com",
       -12, 1048576},
      {"  Domain: htt\n", "  TimeZone: -13\n  UploadMaxSize: 5\n", "htt", 0, 5242880},
      {"  Domain: \"http://[::1]:80\"\n", "  TimeZone: \"8\"\n", "[::1]:80", 0, 1048576},
  };
  for (const auto& c : cases) {
    Application app;
    ::testing::internal::CaptureStderr();
    app.Init(Reader(c.main, c.site), kProgram);
    // Cf is checked after Close, since Close only releases the database.
    app.Close();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.Cf.Main.Domain, c.domain) << c.main;
    EXPECT_EQ(app.Cf.Site.TimeZone, c.time_zone) << c.site;
    EXPECT_EQ(app.Cf.Site.UploadMaxSizeByte, c.upload_bytes) << c.site;
  }
}

TEST_F(AppFixture, MainCategoryIsReplacedEvenByAnEmptyValue) {
  {
    Application app;
    ::testing::internal::CaptureStderr();
    app.Init(Reader("", "  MainNodeIds: 3,4\n"), kProgram);
    EXPECT_EQ(app.Db->Hget("keyValue", "main_category").String(), "3,4");
    app.Close();
    ::testing::internal::GetCapturedStderr();
  }
  Application app;
  ::testing::internal::CaptureStderr();
  // Without MainNodeIds, the second Init writes an empty string over the stored "3,4" instead of
  // leaving it.
  app.Init(Reader(""), kProgram);
  tarndb::Reply r = app.Db->Hget("keyValue", "main_category");
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.String(), "");
  app.Close();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(AppFixture, CookiesDoNotSurviveARestart) {
  std::string cookie;
  {
    Application app;
    ::testing::internal::CaptureStderr();
    app.Init(Reader(""), kProgram);
    cookie = *app.Sc->Encode("SessionID", "1:abc");
    EXPECT_EQ(*app.Sc->Decode("SessionID", cookie), "1:abc");
    app.Close();
    ::testing::internal::GetCapturedStderr();
  }
  Application app;
  ::testing::internal::CaptureStderr();
  // Each Init creates the codec with fresh random keys, so the first run's cookie no longer
  // decodes.
  app.Init(Reader(""), kProgram);
  EXPECT_FALSE(app.Sc->Decode("SessionID", cookie).ok());
  app.Close();
  ::testing::internal::GetCapturedStderr();
}

TEST(QiniuZoneSlotTest, FilledOnceReadByMany) {
  QiniuZoneSlot slot;
  EXPECT_FALSE(slot.Get().has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each run 200 rounds of check-then-set, so several may Set. Any thread's zone
    // can win, which is why only the "up-" prefix is checked.
    threads.emplace_back([&slot, t] {
      for (int i = 0; i < 200; ++i) {
        if (!slot.Get()) slot.Set(QiniuZone{{"up-" + std::to_string(t)}, {}, "rs", "", "", ""});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::optional<QiniuZone> zone = slot.Get();
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->RsHost, "rs");
  ASSERT_EQ(zone->SrcUpHosts.size(), 1u);
  EXPECT_THAT(zone->SrcUpHosts[0], HasSubstr("up-"));
}

// ---- Fatal paths ---------------------------------------------------------

class AppDeathTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The "threadsafe" style starts the test binary anew in the child, instead of forking a
    // process that other threads may have touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(AppDeathTest, BadDomainUrlEndsTheProcess) {
  config::Engine reader = Reader("  Domain: \"http://exa mple.com/\"\n");
  Application app;
  EXPECT_EXIT(app.Init(reader, kProgram), ::testing::ExitedWithCode(1), "domain fmt err");
  // The file's absence shows the process ended before the database open.
  EXPECT_FALSE(fs::exists(db_path_));  // nothing opened before the check
}

TEST_F(AppDeathTest, DatabaseThatCannotBeOpenedEndsTheProcess) {
  struct Case {
    std::string config_name;
    std::string text;
  };
  const Case cases[] = {
      {"config.yaml", "Main:\n  Tarndb: \"\"\n"},
      {"config.yaml", "Main:\n  Tarndb: " + dir_ + "/missing/dir/forum.db\n"},
      // A refused file name leaves every setting at its default.
      {"config.YAML", "Main:\n  Tarndb: " + db_path_ + "\n"},
      {"absent.yml", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.config_name;
    // absent.yml is never written, so LoadConfig reads a path that does not exist.
    if (!c.text.empty()) std::ofstream(path) << c.text;
    config::Engine reader = config::LoadConfig(path);
    Application app;
    EXPECT_EXIT(app.Init(reader, kProgram), ::testing::ExitedWithCode(1), "Connect Error: ")
        << c.config_name << " " << c.text;
  }
  // A file the process may not write.
  if (geteuid() != 0) {
    std::ofstream(db_path_) << "";
    chmod(db_path_.c_str(), 0400);
    Application app;
    EXPECT_EXIT(app.Init(Reader(""), kProgram), ::testing::ExitedWithCode(1), "Connect Error: ");
  }
}

}  // namespace
}  // namespace tarnwick::system
