/*
 * Formats a time value, taken as seconds since 1970, into a layout of %-directives at a fixed
 * offset of whole hours from UTC. TimeValue::Seconds turns the held integer or decimal text into
 * signed seconds. TimeFmt splits the seconds into days and second of day, applies the offset, and
 * gets the proleptic Gregorian date from CivilFromDays. It then walks the layout, appending fields
 * through the small Append helpers. No time-zone database or locale is consulted.
 */
#include "util/time_fmt.h"

#include <charconv>
#include <cstdio>

namespace tarnwick::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

// Division rounding toward minus infinity: -1 / 86400 gives q = 0 with a non-zero remainder and
// differing signs, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Remainder with the sign of b: -1 mod 86400 gives r = -1, so the result is 86399.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// Proleptic Gregorian date of the day `days` after 1970-01-01. Counts in
// 400-year eras of 146097 days starting on 0000-03-01, so that the leap day
// is the last day of each era-year.
void CivilFromDays(int64_t days, CivilTime* t) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                  // [0, 146096]
  // Worked for day 0: days = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, which
  // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                   // [0, 11], March first
  t->day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t->month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so they belong to the next civil year.
  t->year = yoe + era * 400 + (t->month <= 2 ? 1 : 0);
}

void AppendTwoDigits(std::string* out, int64_t v) {
  // Only the last two digits are written; the fields passed here stay within 0..99.
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(std::string* out, int64_t year) {
  char buf[32];
  // Pads to at least four digits after the sign, so year -44 gives "-0044".
  int n = year < 0 ? std::snprintf(buf, sizeof(buf), "-%04lld", -static_cast<long long>(year))
                   : std::snprintf(buf, sizeof(buf), "%04lld", static_cast<long long>(year));
  out->append(buf, static_cast<size_t>(n));
}

void AppendOffset(std::string* out, int64_t offset_seconds, bool colon) {
  out->push_back(offset_seconds < 0 ? '-' : '+');
  int64_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  int64_t hours = minutes / 60;
  // Hours of 100 or more are written in full; an offset of -5 hours gives "-0500", or "-05:00"
  // with colon.
  if (hours >= 100) {
    out->append(std::to_string(hours));
  } else {
    AppendTwoDigits(out, hours);
  }
  if (colon) out->push_back(':');
  AppendTwoDigits(out, minutes % 60);
}

}  // namespace

std::optional<int64_t> TimeValue::Seconds() const {
  if (const auto* u = std::get_if<uint64_t>(&value_)) return static_cast<int64_t>(*u);
  if (const auto* i = std::get_if<int64_t>(&value_)) return *i;
  if (const auto* s = std::get_if<std::string>(&value_)) {
    std::string_view text = *s;
    // from_chars takes a leading "-" but not a "+".
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return std::nullopt;
    }
    return v;
  }
  // Any other held alternative counts as 0.
  return 0;
}

std::string TimeFmt(const TimeValue& value, std::string_view layout, int tz_hours) {
  std::optional<int64_t> seconds = value.Seconds();
  if (!seconds) return "";
  if (layout.empty()) layout = kTimeLayoutDefault;

  // Split before adding the offset so that no sum can overflow.
  const int64_t offset = static_cast<int64_t>(tz_hours) * kSecondsPerHour;
  // For seconds = -1 and tz_hours = 8: days = -1 and second_of_day = 86399 + 28800 = 115199, which
  // carries one day. That leaves day 0 and 28799, so 07:59:59 on 1970-01-01.
  int64_t days = FloorDiv(*seconds, kSecondsPerDay);
  int64_t second_of_day = FloorMod(*seconds, kSecondsPerDay) + offset;
  days += FloorDiv(second_of_day, kSecondsPerDay);
  second_of_day = FloorMod(second_of_day, kSecondsPerDay);

  CivilTime t;
  CivilFromDays(days, &t);
  t.hour = static_cast<int>(second_of_day / 3600);
  t.minute = static_cast<int>(second_of_day / 60 % 60);
  t.second = static_cast<int>(second_of_day % 60);

  std::string out;
  out.reserve(layout.size() + 16);
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    // A lone '%' at the end of the layout is copied as it is.
    if (c != '%' || i + 1 == layout.size()) {
      out.push_back(c);
      continue;
    }
    char field = layout[++i];
    switch (field) {
      case 'Y': AppendYear(&out, t.year); break;
      case 'm': AppendTwoDigits(&out, t.month); break;
      case 'd': AppendTwoDigits(&out, t.day); break;
      case 'H': AppendTwoDigits(&out, t.hour); break;
      case 'M': AppendTwoDigits(&out, t.minute); break;
      case 'S': AppendTwoDigits(&out, t.second); break;
      case 'z': AppendOffset(&out, offset, false); break;
      case 'Z':
        if (offset == 0) {
          out.push_back('Z');
        } else {
          AppendOffset(&out, offset, true);
        }
        break;
      case '%': out.push_back('%'); break;
      // An unknown directive is copied together with its '%'.
      default:
        out.push_back('%');
        out.push_back(field);
        break;
    }
  }
  return out;
}

}  // namespace tarnwick::util
