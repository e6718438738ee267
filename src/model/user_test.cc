/*
 * Tests the User stored form byte for byte, the round trip, lenient decoding, and UserGetById
 * against a real database file in a temporary directory. UserDbTest opens a fresh database for
 * each test and closes it in TearDown, so stored records never carry over between tests.
 */
#include "model/user.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarndb/layout.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::model {
namespace {

// Every member is set to a non-zero value, some with characters that need escaping (<, &, >,
// quote, newline) and Flag negative. A member missing from ToJson or FromJson, or a wrong escape,
// therefore shows up in the equality checks.
User SampleUser() {
  User u;
  u.Id = 7;
  u.Name = "Ann<&>";
  u.Gender = "f";
  u.Flag = -2;
  u.Avatar = "7";
  u.Password = "cred";
  u.Email = "a@b.c";
  u.Url = "https://x.example/?a=1&b=2";
  u.Articles = 3;
  u.Replies = 4;
  u.RegTime = 1500000000;
  u.LastPostTime = 1500000001;
  u.LastReplyTime = 1500000002;
  u.LastLoginTime = 1500000003;
  u.About = "line\nbreak \"q\"";
  u.Notice = "9,8";
  u.NoticeNum = 2;
  u.Hidden = true;
  u.Session = "0123456789abcdefghij";
  return u;
}

TEST(UserJsonTest, StoredFormIsExact) {
  EXPECT_EQ(EncodeRecord(SampleUser()),
            R"({"id":7,"name":"Ann\u003c\u0026\u003e","gender":"f","flag":-2,"avatar":"7",)"
            R"("password":"cred","email":"a@b.c","url":"https://x.example/?a=1\u0026b=2",)"
            R"("articles":3,"replies":4,"regtime":1500000000,"lastposttime":1500000001,)"
            R"("lastreplytime":1500000002,"lastlogintime":1500000003,)"
            R"("about":"line\nbreak \"q\"","notice":"9,8","noticenum":2,"hidden":true,)"
            R"("session":"0123456789abcdefghij"})");
  // A zero User still writes every key, as empty strings, 0 or false. No key is omitted.
  EXPECT_EQ(EncodeRecord(User{}),
            R"({"id":0,"name":"","gender":"","flag":0,"avatar":"","password":"","email":"",)"
            R"("url":"","articles":0,"replies":0,"regtime":0,"lastposttime":0,)"
            R"("lastreplytime":0,"lastlogintime":0,"about":"","notice":"","noticenum":0,)"
            R"("hidden":false,"session":""})");
}

TEST(UserJsonTest, RoundTripAndLenientReading) {
  User u;
  // The round trip must give back an equal User, including the escaped name, URL and about text.
  ASSERT_TRUE(DecodeRecord(EncodeRecord(SampleUser()), &u).ok());
  EXPECT_EQ(u, SampleUser());

  // Unknown keys are ignored, missing keys are zero, key order does not
  // matter, a wrong type zeroes only its member.
  Status st = DecodeRecord(
      R"({"session":"s","extra":{"x":[1,2]},"name":"bob","flag":"99","id":12})", &u);
  EXPECT_EQ(st.message(), "json: cannot unmarshal string into field flag of type int64");
  User want;
  want.Id = 12;
  want.Name = "bob";
  want.Session = "s";
  EXPECT_EQ(u, want);
}

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = tarndb::DB::Open(dir_.File("forum.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The opened database is moved out of the Result into db_.
    db_ = std::move(*db);
  }
  void TearDown() override {
    // db_ is null when the assertion in SetUp failed, so it is checked before closing. A close
    // error is ignored.
    if (db_) db_->Close().IgnoreError();
  }

  testing::TempDir dir_{"tarnwick_model_"};
  std::unique_ptr<tarndb::DB> db_;
};

TEST_F(UserDbTest, GetById) {
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUser, tarndb::I2b(7), EncodeRecord(SampleUser())).ok());
  // 1.5 is a float, so the int64 reader rejects it while the rest of the record is read.
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUser, tarndb::I2b(8), R"({"id":8,"flag":1.5,"name":"n"})")
                  .ok());
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUser, tarndb::I2b(9), "garbage").ok());
  ASSERT_TRUE(db_->Hset(tarndb::layout::kUser, tarndb::I2b(10), "[1]").ok());

  Result<User> u = UserGetById(*db_, 7);
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(*u, SampleUser());

  u = UserGetById(*db_, 8);  // a bad member stays zero, the record is used
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Name, "n");
  EXPECT_EQ(u->Flag, 0);

  // Id 1 was never stored, so the hash read fails.
  EXPECT_EQ(UserGetById(*db_, 1).status().message(), "user not found");
  // The parser's message is not fixed text, so only the failure is checked.
  EXPECT_FALSE(UserGetById(*db_, 9).ok());
  // "[1]" parses but is not an object.
  EXPECT_EQ(UserGetById(*db_, 10).status().message(), "user not found");
}

}  // namespace
}  // namespace tarnwick::model
