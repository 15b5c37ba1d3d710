/*
 * Converts between epoch seconds and the fixed-width HTTP date, with a count of days since 1970 as
 * the middle step. Writing splits the seconds into a day and a second of that day; parsing checks
 * the layout and the ranges, then puts the two together again. The Date field reuses its thread's
 * last text while the second stays the same.
 */
#include "pelkd/core/http_date.hpp"

#include <array>
#include <charconv>

#include "pelkd/core/civil_date.hpp"
#include "pelkd/core/clock_seam.hpp"

namespace pelkd {
namespace {

// Day 0, 1 January 1970, was a Thursday, so the day count modulo 7 indexes this table directly.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;

void append_digits(std::string& out, std::int64_t value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

// Reads exactly `width` digits at `at`.
std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t width) {
  unsigned value = 0;
  if (at + width > text.size()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, value);
  // Stopping short of the full width is a failure too: "4:" parses as 4 but ends one character
  // early.
  if (ec != std::errc() || end != text.data() + at + width) return std::nullopt;
  return value;
}

}  // namespace

void append_http_date(std::string& out, std::int64_t epoch_sec) {
  // Rounds down before 1970 as well, which keeps second_of_day in 0 to 86399: -1 gives day -1 and
  // second 86399.
  std::int64_t days = epoch_sec >= 0 ? epoch_sec / kSecondsPerDay : (epoch_sec - kSecondsPerDay + 1) / kSecondsPerDay;
  std::int64_t second_of_day = epoch_sec - days * kSecondsPerDay;
  CivilDate date = civil_from_days(days);
  // The remainder of a negative day is negative, so 7 is added: day -1 gives index 6, Wed.
  out += kWeekdays[static_cast<std::size_t>(((days % 7) + 7) % 7)];
  out += ", ";
  append_digits(out, date.day, 2);
  out += ' ';
  out += kMonths[date.month - 1];
  out += ' ';
  append_digits(out, date.year, 4);
  out += ' ';
  append_digits(out, second_of_day / 3600, 2);
  out += ':';
  append_digits(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_digits(out, second_of_day % 60, 2);
  out += " GMT";
}

void append_date_field(std::string& head) {
  struct DateMemo {
    std::int64_t second = -1;
    std::string field;
  };
  thread_local DateMemo memo;
  std::int64_t second = wall_now_us() / 1000000;
  // Any difference rebuilds the text, so a clock stepped backwards is followed too.
  if (second != memo.second) {
    memo.field.assign("\r\nDate: ");
    append_http_date(memo.field, second);
    memo.second = second;
  }
  head += memo.field;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // An unknown name leaves month at 12, which is refused below.
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  auto day = digits_at(text, 5, 2);
  auto year = digits_at(text, 12, 4);
  auto hour = digits_at(text, 17, 2);
  auto minute = digits_at(text, 20, 2);
  auto second = digits_at(text, 23, 2);
  // Second 60 admits a leap second; it counts as the first second of the next minute.
  if (month == kMonths.size() || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(*year, month + 1, *day);
  return days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace pelkd
