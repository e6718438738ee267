/*
 * Checks TimeFmt against a table of stamps, layouts and zone offsets. It then checks that text
 * which is not a plain decimal integer prints as the empty text, and that the extreme integer
 * values print without overflow. Every case goes through the public TimeFmt, so the TimeValue
 * conversions are tested along the way.
 */
#include "util/time_fmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarnwick::util {
namespace {

// One row of the table: the stamp as a TimeValue (each row also picks a TimeValue constructor),
// the layout, the zone offset in hours and the exact expected text.
struct TimeFmtCase {
  TimeValue value;
  std::string_view layout;
  int tz;
  std::string_view want;
};

TEST(TimeFmtTest, Layouts) {
  const TimeFmtCase cases[] = {
      {uint64_t{0}, "", 8, "1970-01-01 08:00:00"},
      {uint64_t{1500000000}, kTimeLayoutMinute, 0, "2017-07-14 02:40"},
      {uint64_t{1500000000}, kTimeLayoutMinute, 8, "2017-07-14 10:40"},
      {uint64_t{1500000000}, kTimeLayoutMinute, -5, "2017-07-13 21:40"},
      {uint64_t{1500000000}, kTimeLayoutRfc3339, 8, "2017-07-14T10:40:00+08:00"},
      {uint64_t{1500000000}, kTimeLayoutRfc3339, 0, "2017-07-14T02:40:00Z"},
      {uint64_t{1500000000}, kTimeLayoutRfc3339, -5, "2017-07-13T21:40:00-05:00"},
      {uint64_t{1500000000}, kTimeLayoutDefault, 12, "2017-07-14 14:40:00"},
      {std::string("1500000000"), kTimeLayoutMinute, 0, "2017-07-14 02:40"},
      {int64_t{1500000000}, kTimeLayoutMinute, 0, "2017-07-14 02:40"},
      {1500000000, kTimeLayoutMinute, 0, "2017-07-14 02:40"},
      {1.5e9, kTimeLayoutMinute, 8, "1970-01-01 08:00"},
      {true, kTimeLayoutMinute, 0, "1970-01-01 00:00"},
      {TimeValue(), kTimeLayoutMinute, 0, "1970-01-01 00:00"},
      // Leap days and the turn of a year in another zone.
      {uint64_t{951782400}, "", 0, "2000-02-29 00:00:00"},
      {uint64_t{1704067199}, "", 0, "2023-12-31 23:59:59"},
      {uint64_t{1704067199}, "", 1, "2024-01-01 00:59:59"},
      {int64_t{-1}, "", 0, "1969-12-31 23:59:59"},
      {"-86400", "", 0, "1969-12-31 00:00:00"},
      {"+60", "", 0, "1970-01-01 00:01:00"},
      // Other fields and unknown ones.
      {uint64_t{1500000000}, "%z|%%|%q|%", 8, "+0800|%|%q|%"},
  };
  for (const TimeFmtCase& c : cases) {
    EXPECT_EQ(TimeFmt(c.value, c.layout, c.tz), c.want) << "layout " << c.layout << " tz " << c.tz;
  }
}

// The list covers surrounding spaces, fractions, hexadecimal, doubled or lone signs, digit
// separators, and the first values just outside the signed 64-bit range on either side.
TEST(TimeFmtTest, TextThatIsNoIntegerGivesEmpty) {
  for (std::string_view text : {"abc", "", " 1", "1 ", "1.5", "0x10", "+-1", "--1", "1_000",
                                "9223372036854775808", "-9223372036854775809", "+"}) {
    EXPECT_EQ(TimeFmt(text, kTimeLayoutMinute, 8), "") << "text '" << text << "'";
  }
}

TEST(TimeFmtTest, ExtremeValuesDoNotOverflow) {
  // Only that these print some date without undefined behaviour.
  EXPECT_FALSE(TimeFmt(std::numeric_limits<int64_t>::min(), "", -12).empty());
  EXPECT_FALSE(TimeFmt(std::numeric_limits<int64_t>::max(), "", 12).empty());
  EXPECT_FALSE(TimeFmt(std::numeric_limits<uint64_t>::max(), "", 0).empty());
  // The largest signed value written as text parses to the same stamp as the integer, so the
  // accepted range ends exactly there; one past it, in the list above, gives the empty text.
  EXPECT_EQ(TimeFmt("9223372036854775807", kTimeLayoutMinute, 0),
            TimeFmt(std::numeric_limits<int64_t>::max(), kTimeLayoutMinute, 0));
}

}  // namespace
}  // namespace tarnwick::util
