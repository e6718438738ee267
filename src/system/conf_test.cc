/*
 * Checks domain and site normalisation against case tables, and loads a YAML file through the
 * configuration reader to pin down which keys and value forms reach the records. It also checks
 * that every table name resolves to a settable field, that the file digest is right, and that the
 * tool-chain string has the expected form. Each test that needs files uses its own temporary
 * directory.
 */
#include "system/conf.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarnwick::system {
namespace {

namespace fs = std::filesystem;

// Gives every temporary directory in these tests the same name prefix; Write returns the path of
// the file it creates.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("tarnwick_conf_") {}
};

// Every input must parse without error; a comma, a sub-delimiter, passes as a host character, and
// inputs without "http" are only trimmed.
TEST(NormalizeDomainTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com"},
      {"//example.com/", "example.com"},
      {"/example.com", "example.com"},
      {"a.com,b.com", "a.com,b.com"},
      {"http://example.com", "example.com"},
      {"https://example.com/", "example.com"},
      {"https://example.com:8443/forum/x?y=1#z", "example.com:8443"},
      {"http://user:pw@example.com:80/", "example.com:80"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"http://a.com,b.com/", "a.com,b.com"},
      {"http://example.com?x=/y", "example.com"},
      {"htt", "htt"},
      {"htt/", "htt"},
      {"/htt/", "htt"},
      {"http", ""},                   // no scheme: no host
      {"httpbin.org", ""},            // a name that merely starts with http
      {"http:example.com", ""},       // opaque form
      {"http:/example.com/", ""},     // no authority
      {"", ""},
      {"///", ""},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = NormalizeDomain(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.status().message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeDomainTest, BadUrlsAreErrors) {
  // Each input trips a different check: a space, a non-digit port, a control character, a missing
  // "]", a bad escape, a "<" and text after "]".
  for (const char* bad : {"http://exa mple.com/", "http://example.com:80x/",
                          "http://example.com\n", "http://[::1/", "http://ex%zzample.com",
                          "http://ex<ample.com", "http://[::1]x/"}) {
    EXPECT_FALSE(NormalizeDomain(bad).ok()) << bad;
  }
}

TEST(NormalizeSiteConfTest, Table) {
  struct Case {
    std::string main_domain;
    int64_t time_zone;
    int64_t upload_max_size;
    std::string want_main_domain;
    int64_t want_time_zone;
    int64_t want_upload_max_size;
    int64_t want_bytes;
  };
  // The first case shows MainDomain is only trimmed, never parsed as a URL. The last shows
  // INT64_MAX clamped to kMaxUploadMaxSize.
  const Case cases[] = {
      {"https://example.com/", 13, 0, "https://example.com", 0, 1, 1048576},
      {"//x//", -12, -3, "x", -12, 1, 1048576},
      {"", 12, 5, "", 12, 5, 5242880},
      {"a/b", -13, 1, "a/b", 0, 1, 1048576},
      {"/", 8, INT64_MAX, "", 8, kMaxUploadMaxSize, kMaxUploadMaxSize << 20},
  };
  for (const auto& c : cases) {
    SiteConf site;
    site.MainDomain = c.main_domain;
    site.TimeZone = c.time_zone;
    site.UploadMaxSize = c.upload_max_size;
    NormalizeSiteConf(site);
    EXPECT_EQ(site.MainDomain, c.want_main_domain);
    EXPECT_EQ(site.TimeZone, c.want_time_zone) << c.time_zone;
    EXPECT_EQ(site.UploadMaxSize, c.want_upload_max_size) << c.upload_max_size;
    EXPECT_EQ(site.UploadMaxSizeByte, c.want_bytes) << c.upload_max_size;
  }
}

// The file mixes quoted numbers, a lower-case duplicate key, several boolean spellings, fields
// that are not settable and an unknown key. The expectations below record how the reader treats
// each one.
TEST(ConfRecordsTest, FilledFromAConfigurationFile) {
  TempDir dir;
  std::string path = dir.Write("config.yml", R"(
Main:
  HttpPort: "8080"
  httpport: 81
  HttpsPort: 443
  HttpsOn: True
  Domain: example.com
  Tarndb: data/x.db
  CookieSecure: true
  AcmeDirectory: https://127.0.0.1:14000/dir
  AcmeChallengePort: 5002
Site:
  Name: Forum
  TimeZone: 8
  Authorized: yes
  RegReview: TRUE
  QQClientID: 101
  UploadMaxSize: 5
  UploadMaxSizeByte: 7
  RuntimeVersion: fake
  MD5Sums: fake
  MainNodeIds: "1,2"
  Unknown: 1
)");
  config::Engine reader = config::LoadConfig(path);
  MainConf main;
  reader.GetStruct("Main", main);
  EXPECT_EQ(main.HttpPort, 0);  // quoted number, and a lower-case key
  EXPECT_EQ(main.HttpsPort, 443);
  EXPECT_TRUE(main.HttpsOn);
  EXPECT_EQ(main.Domain, "example.com");
  EXPECT_EQ(main.Tarndb, "data/x.db");
  EXPECT_TRUE(main.CookieSecure);
  EXPECT_FALSE(main.CookieHttpOnly);
  EXPECT_EQ(main.AcmeDirectory, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(main.AcmeChallengePort, 5002);

  SiteConf site;
  reader.GetStruct("Site", site);
  EXPECT_EQ(site.Name, "Forum");
  EXPECT_EQ(site.TimeZone, 8);
  EXPECT_FALSE(site.Authorized);  // "yes" is a string
  EXPECT_TRUE(site.RegReview);
  EXPECT_EQ(site.QQClientID, 101);
  EXPECT_EQ(site.UploadMaxSize, 5);
  // The 7 in the file is dropped because this entry is not settable, and NormalizeSiteConf has not
  // run here.
  EXPECT_EQ(site.UploadMaxSizeByte, 0);
  EXPECT_EQ(site.RuntimeVersion, "");
  EXPECT_EQ(site.MD5Sums, "");
  EXPECT_EQ(site.MainNodeIds, "1,2");

  // The nested AppConf record takes both sections at once.
  AppConf app;
  // Setting "Site" on the AppConf record fills app.Site through its nested table. The returned
  // status is discarded.
  config::Engine::setField(config::RecordRef(app), "Site", *reader.Get("Site")).IgnoreError();
  EXPECT_EQ(app.Site.Name, "Forum");
}

TEST(ConfRecordsTest, EveryTableNameIsAField) {
  // Each name of the configuration tables reaches a field; a few wrong-case
  // spellings do not.
  MainConf main;
  for (const char* name :
       {"HttpPort", "HttpsOn", "Domain", "HttpsPort", "PubDir", "ViewDir", "Tarndb",
        "CookieSecure", "CookieHttpOnly", "OldSiteDomain", "TLSCrtFile", "TLSKeyFile",
        "AcmeDirectory", "AcmeCAFile", "AcmeChallengePort"}) {
    bool settable = false;
    // Find reports through the pointer whether the located field may be set from a file.
    EXPECT_TRUE(config::RecordRef(main).Find(name, &settable).has_value()) << name;
    EXPECT_TRUE(settable) << name;
  }
  SiteConf site;
  for (const char* name :
       {"Name", "Desc", "AdminEmail", "MainDomain", "MainNodeIds", "TimeZone", "HomeShowNum",
        "PageShowNum", "TagShowNum", "CategoryShowNum", "TitleMaxLen", "ContentMaxLen",
        "PostInterval", "CommentListNum", "CommentInterval", "Authorized", "RegReview",
        "CloseReg", "AutoDataBackup", "AutoGetTag", "GetTagApi", "QQClientID",
        "QQClientSecret", "WeiboClientID", "WeiboClientSecret", "UploadSuffix",
        "UploadImgOnly", "UploadImgResize", "UploadMaxSize", "QiniuAccessKey",
        "QiniuSecretKey", "QiniuDomain", "QiniuBucket", "UpyunDomain", "UpyunBucket",
        "UpyunUser", "UpyunPw"}) {
    bool settable = false;
    EXPECT_TRUE(config::RecordRef(site).Find(name, &settable).has_value()) << name;
    EXPECT_TRUE(settable) << name;
  }
  // Lookup matches the exact spelling: other case or an underscore finds nothing.
  for (const char* name : {"httpPort", "http_port", "HTTPPORT"}) {
    bool settable = false;
    EXPECT_FALSE(config::RecordRef(main).Find(name, &settable).has_value()) << name;
  }
}

TEST(FileMD5HexTest, DigestOfAFile) {
  TempDir dir;
  EXPECT_EQ(FileMD5Hex(dir.Write("a", "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(FileMD5Hex(dir.Write("b", "abc")), "900150983cd24fb0d6963f7d28e17f72");
  std::string big(200000, 'x');
  // 200000 bytes exceed the 64 KiB read buffer, so the digest covers several reads.
  EXPECT_EQ(FileMD5Hex(dir.Write("c", big)).size(), 32u);
  EXPECT_EQ(FileMD5Hex("/nonexistent/file"), "");
  EXPECT_EQ(FileMD5Hex(fs::temp_directory_path().string()), "");  // a directory
}

TEST(RuntimeVersionTest, NamesTheCompiler) {
  std::string v = RuntimeVersion();
  // Only the g++ and clang++ prefixes pass.
  EXPECT_TRUE(v.rfind("g++ ", 0) == 0 || v.rfind("clang++ ", 0) == 0) << v;
  EXPECT_GT(v.size(), 5u);
}

}  // namespace
}  // namespace tarnwick::system
