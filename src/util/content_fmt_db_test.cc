// ContentFmt reading click counts from a real database file.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/test_util.h"
#include "tarndb/layout.h"
#include "tarndb/tarndb.h"
#include "util/content_fmt.h"

namespace tarnwick::util {
namespace {

class ContentFmtDbTest : public ::testing::Test {
 protected:
  // Each test gets a new database file in its own temporary directory; the ASSERTs end the test
  // before db_ is used if opening fails.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto db = tarndb::DB::Open(dir_.File("data.db"));
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // Close runs only when opening succeeded, and its status is ignored, so closing again a
    // database that a test already closed does not fail the test.
    if (db_) db_->Close().IgnoreError();
  }

  store::testing::TempDir dir_;
  // Declared after dir_, so the database is destroyed before its directory.
  std::unique_ptr<tarndb::DB> db_;
};

TEST_F(ContentFmtDbTest, ShowsStoredCounts) {
  const std::string text = "read https://host.example/a and https://host.example/b now";
  // Before anything is stored the hash does not exist: links without counts.
  EXPECT_EQ(ContentFmt(*db_, text),
            "<p> read <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a"
            "</a> and <a href=\"https://host.example/b\" target=\"_blank\">https://host.example/b"
            "</a> now</p>");

  // md5 of https://host.example/a
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUrlMd5Click, "68a634d56a16606b9ae3663d99d96a5c",
                        tarndb::I2b(3))
                  .ok());
  // After count 3 is stored under the hash key of link a, only that link gets a badge; link b has
  // no stored count and stays plain.
  EXPECT_EQ(ContentFmt(*db_, text),
            "<p> read <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a"
            "</a> <span class=\"badge-notification clicks\" title=\"3 次点击\">3</span> and "
            "<a href=\"https://host.example/b\" target=\"_blank\">https://host.example/b</a>"
            " now</p>");
  // ContentRich reads the same stored counts.
  EXPECT_EQ(ContentRich(*db_, "https://host.example/a"),
            "<p> <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a"
            "</a> <span class=\"badge-notification clicks\" title=\"3 次点击\">3</span></p>");
}

TEST_F(ContentFmtDbTest, ClosedDatabaseGivesNoCounts) {
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUrlMd5Click, "68a634d56a16606b9ae3663d99d96a5c",
                        tarndb::I2b(3))
                  .ok());
  // The count is stored first, so only the closed database keeps the badge away: the failed read
  // gives plain links rather than an error.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(ContentFmt(*db_, "https://host.example/a"),
            "<p> <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a"
            "</a></p>");
}

}  // namespace
}  // namespace tarnwick::util
