#include "controller/cookie.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::controller {
namespace {

using ::testing::ElementsAreArray;

TEST(CookieValuesTest, ParsesHeaderFields) {
  struct Case {
    std::vector<std::string> fields;  // Cookie header values
    std::vector<std::string> want;    // values of the cookie "a"
  } cases[] = {
      {{}, {}},
      {{"a=1"}, {"1"}},
      {{"a=1; b=2; a=3"}, {"1", "3"}},
      {{"  a = 1 ;b=2"}, {" 1"}},          // blanks around the pair and the name go
      {{"b=2", "a=4"}, {"4"}},             // several fields (HTTP/2 may split them)
      {{"a=\"q\""}, {"q"}},                // one pair of quotes is removed
      {{"a=\"q"}, {}},                     // a lone quote makes the value invalid
      {{"a=x\\y; a=ok"}, {"ok"}},          // backslash is not a cookie byte
      {{"a=p\x01q; a=\x80"}, {}},          // neither are controls and high bytes
      {{"a"}, {""}},                       // a name without "=" has an empty value
      {{"a="}, {""}},
      {{"A=1; aa=2; a b=3"}, {}},          // names compare exactly
      {{";;; a=5 ;;"}, {"5"}},
      {{"a=x=y"}, {"x=y"}},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& f : c.fields) h.Add("Cookie", f);
    SCOPED_TRACE(c.fields.empty() ? "(none)" : c.fields.back());
    EXPECT_THAT(CookieValues(h, "a"), ElementsAreArray(c.want));
  }
  http::Headers lower;
  lower.Add("cookie", "a=1");
  EXPECT_THAT(CookieValues(lower, "a"), ElementsAreArray({"1"}));
}

TEST(CookieNameTest, TokenCharacters) {
  for (const char* ok : {"SessionID", "token", "a!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(IsValidCookieName(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a=b", "a;b", "a,b", "a\"b", "a\x7f", "(a)", "a\tb"}) {
    EXPECT_FALSE(IsValidCookieName(bad)) << bad;
  }
}

TEST(SetCookieTest, Format) {
  struct Case {
    CookieAttributes attributes;
    const char* want;
  } cases[] = {
      {{false, false}, "n=v; Path=/; Expires=Sun, 09 Sep 2001 01:46:40 GMT; SameSite=Lax"},
      {{true, false}, "n=v; Path=/; Expires=Sun, 09 Sep 2001 01:46:40 GMT; Secure; SameSite=Lax"},
      {{false, true}, "n=v; Path=/; Expires=Sun, 09 Sep 2001 01:46:40 GMT; HttpOnly; SameSite=Lax"},
      {{true, true},
       "n=v; Path=/; Expires=Sun, 09 Sep 2001 01:46:40 GMT; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSetCookie("n", "v", 1000000000, c.attributes), c.want);
  }
}

// Sets the process's time zone for one test and puts the old one back.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_ = tz;
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(TimeZoneTest, DaysAreCalendarDaysInLocalTime) {
  // Central Europe without the zone database: CET, CEST from the last Sunday
  // of March 02:00 to the last Sunday of October 03:00.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t sat_noon = 1774695600;  // 2026-03-28 12:00 CET (11:00 UTC)
  EXPECT_EQ(AddLocalDays(sat_noon, 1) - sat_noon, 23 * 3600);
  EXPECT_EQ(AddLocalDays(sat_noon, 2) - sat_noon, 47 * 3600);
  const int64_t oct_sat_noon = 1792836000;  // 2026-10-24 12:00 CEST (10:00 UTC)
  EXPECT_EQ(AddLocalDays(oct_sat_noon, 1) - oct_sat_noon, 25 * 3600);
  EXPECT_EQ(AddLocalDays(sat_noon, 365) - sat_noon, 365 * 86400 - 3600);
  EXPECT_EQ(AddLocalDays(sat_noon, 0), sat_noon);

  Use("UTC0");
  EXPECT_EQ(AddLocalDays(sat_noon, 1) - sat_noon, 86400);
  EXPECT_EQ(AddLocalDays(sat_noon, 365) - sat_noon, 365 * 86400);
}

}  // namespace
}  // namespace tarnwick::controller
