/*
 * Converts between wall-clock instants and ISO-8601 texts. Full timestamps are written by
 * write_iso_from_wall_us, which splits whole microseconds into calendar fields; epochs given as
 * doubles are first range-checked and rounded to such microseconds. Reading goes through
 * IsoReader, which yields the fields as if they were UTC, with the offset kept apart.
 * parse_iso_epoch takes a missing offset as local time, while parse_iso_utc_us returns nothing for
 * it, and WallStamp builds on the latter.
 */
#include "pelkd/core/timestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "pelkd/core/civil_date.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"

namespace pelkd {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// The range of the text forms: 0001-01-01T00:00:00 up to, not including, 10000-01-01.
constexpr double kFirstEpoch = -62135596800.0;
constexpr double kEndEpoch = 253402300800.0;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity, where C++ division truncates toward zero. So -1 microsecond
// falls in second -1 with 999999 left over, and instants before 1970 get remainders that are not
// negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A date-time text split into its naive microseconds (as if UTC) and its offset.
struct ParsedIso {
  std::int64_t naive_us = 0;
  // Absent when the text has no offset, which is not the same as an offset of zero.
  std::optional<std::int64_t> offset_us;
  // Calendar fields, for the local-time conversion.
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
};

// Reads the text once from left to right, with pos_ at the next unread character. Each object is
// good for one read().
class IsoReader {
 public:
  explicit IsoReader(const std::string& text) : text_(text) {}

  ParsedIso read() {
    ParsedIso p;
    p.year = number(4);
    expect('-');
    p.month = static_cast<int>(number(2));
    expect('-');
    p.day = static_cast<int>(number(2));
    // The month is tested before days_in_month uses it as an index. 2023-02-29 fails here,
    // 2024-02-29 passes.
    if (p.month < 1 || p.month > 12 || p.day < 1 || static_cast<unsigned>(p.day) > days_in_month(p.year, p.month)) {
      fail("day is out of range for month");
    }
    // Four digits can also spell 0000, which the text forms cannot write.
    if (p.year < 1) fail("year is out of range");
    // A date alone is accepted and means midnight without an offset.
    if (!at_end()) {
      if (peek() != 'T' && peek() != 't' && peek() != ' ') fail("expected a time after the date");
      ++pos_;
      p.hour = static_cast<int>(number(2));
      expect(':');
      p.minute = static_cast<int>(number(2));
      // Seconds may be left out, and a fraction is read only after seconds.
      if (!at_end() && peek() == ':') {
        ++pos_;
        p.second = static_cast<int>(number(2));
        if (!at_end() && (peek() == '.' || peek() == ',')) {
          ++pos_;
          p.micro = fraction_micros();
        }
      }
      // A leap second written as :60 is refused too.
      if (p.hour > 23 || p.minute > 59 || p.second > 59) fail("time is out of range");
      if (!at_end()) p.offset_us = offset();
    }
    if (!at_end()) fail("unexpected text after the date-time");
    std::int64_t days = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
    // The offset is left to the caller: 1970-01-01T01:00+01:00 gives 3600000000 here and the same
    // figure as its offset, so their difference is 0.
    p.naive_us = ((days * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second) * kMicrosPerSecond) + p.micro;
    return p;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Does not check the end; callers test at_end() first.
  char peek() const { return text_[pos_]; }

  [[noreturn]] void fail(const std::string& why) const {
    // The text itself is not quoted: it may come from a file or the upstream, at any length.
    throw std::invalid_argument("Invalid isoformat string (" + why + ")");
  }

  void expect(char c) {
    if (at_end() || peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  // Takes exactly this many digits, with no sign or space, so at most four here and no overflow.
  std::int64_t number(int digits) {
    std::int64_t value = 0;
    for (int i = 0; i < digits; ++i) {
      if (at_end() || peek() < '0' || peek() > '9') fail("expected a digit");
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // One or more digits; those beyond the sixth are cut off, not rounded.
  int fraction_micros() {
    int value = 0, count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (count < 6) value = value * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) fail("expected fraction digits");
    // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000.
    for (int i = count; i < 6; ++i) value *= 10;
    return value;
  }

  // "Z", or a sign and hh:mm (also hhmm, and hh:mm:ss).
  std::int64_t offset() {
    if (peek() == 'Z' || peek() == 'z') {
      ++pos_;
      return 0;
    }
    if (peek() != '+' && peek() != '-') fail("expected an offset");
    int sign = peek() == '-' ? -1 : 1;
    ++pos_;
    std::int64_t hours = number(2);
    // The colon is optional here but required before seconds, so "+053015" stops after 0530 and
    // read() refuses the leftover "15".
    if (!at_end() && peek() == ':') ++pos_;
    std::int64_t minutes = number(2);
    std::int64_t seconds = 0;
    if (!at_end() && peek() == ':') {
      ++pos_;
      seconds = number(2);
    }
    if (hours > 23 || minutes > 59 || seconds > 59) fail("offset is out of range");
    // "+05:30" gives 19800 seconds, or 19800000000 microseconds; a minus sign negates the whole
    // sum.
    return sign * (hours * 3600 + minutes * 60 + seconds) * kMicrosPerSecond;
  }

  // A reference, so the text must outlive the reader.
  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Writes no terminating null; the returned end marks the length. The year is checked before the
// first byte is written.
char* write_iso_from_wall_us(char* out, std::int64_t wall_us, const char* suffix) {
  std::int64_t seconds = floor_div(wall_us, kMicrosPerSecond);
  // For wall_us = -1: second -1, micros 999999, day -1 and in_day 86399, which is
  // 1969-12-31T23:59:59.999999.
  std::int64_t micros = wall_us - seconds * kMicrosPerSecond;
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t in_day = seconds - days * kSecondsPerDay;
  CivilDate date = civil_from_days(days);
  if (date.year < 1 || date.year > 9999) throw std::out_of_range("year is out of range");
  // Written two digits at a time: a contract carries several of these, a log line one.
  const auto year = static_cast<unsigned>(date.year);
  const auto seconds_of_day = static_cast<unsigned>(in_day);
  const auto micro = static_cast<unsigned>(micros);
  // Relies on write_two_digits keeping only the last two digits of its value: 2023 is written as
  // 20, then 23.
  char* end = write_two_digits(write_two_digits(out, year / 100), year);
  *end++ = '-';
  end = write_two_digits(end, date.month);
  *end++ = '-';
  end = write_two_digits(end, date.day);
  *end++ = 'T';
  end = write_two_digits(end, seconds_of_day / 3600);
  *end++ = ':';
  end = write_two_digits(end, seconds_of_day / 60 % 60);
  *end++ = ':';
  end = write_two_digits(end, seconds_of_day % 60);
  *end++ = '.';
  end = write_two_digits(write_two_digits(write_two_digits(end, micro / 10000), micro / 100), micro);
  // The text so far takes 26 bytes; a suffix cut to 13 keeps the total at 39, within
  // kIsoTextBytes.
  std::size_t suffix_bytes = std::min(std::strlen(suffix), kIsoTextBytes - 27);
  return std::copy_n(suffix, suffix_bytes, end);
}

void append_iso_from_wall_us(std::string& out, std::int64_t wall_us, const char* suffix) {
  char buffer[kIsoTextBytes];
  // The text is complete in the buffer before out is touched, so a throw leaves out unchanged.
  out.append(buffer, write_iso_from_wall_us(buffer, wall_us, suffix));
}

std::string iso_from_wall_us(std::int64_t wall_us, const char* suffix) {
  std::string text;
  append_iso_from_wall_us(text, wall_us, suffix);
  return text;
}

std::string utcnow_iso() { return iso_from_wall_us(wall_now_us(), "+00:00"); }

void append_iso_from_epoch(std::string& out, double epoch) {
  // Comes before the conversion to an integer, which is undefined for a double out of range.
  if (!(epoch >= kFirstEpoch && epoch < kEndEpoch)) {  // NaN included
    throw std::out_of_range("year is out of range");
  }
  double whole = 0.0;
  double fraction = std::modf(epoch, &whole);
  // Round the fractional second half-even to the microsecond, carrying into the second.
  double micros = std::nearbyint(fraction * 1e6);
  // An epoch of 0.9999999 rounds to 1000000 microseconds and becomes second 1, micros 0.
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1.0;
  } else if (micros < 0) {
    // modf gives the fraction the epoch's sign: -0.25 yields -250000, which becomes 750000 in
    // second -1.
    micros += 1e6;
    whole -= 1.0;
  }
  auto wall_us = static_cast<std::int64_t>(whole) * kMicrosPerSecond + static_cast<std::int64_t>(micros);
  append_iso_from_wall_us(out, wall_us, "Z");
}

std::string iso_from_epoch(double epoch) {
  std::string text;
  append_iso_from_epoch(text, epoch);
  return text;
}

void append_iso_from_epoch_saturated(std::string& out, double epoch) {
  try {
    append_iso_from_epoch(out, epoch);  // appends nothing when it throws
    return;
  } catch (const std::out_of_range&) {
    // Also an epoch just below the end whose rounding reaches the year 10000.
  }
  constexpr std::int64_t kFirstUs = static_cast<std::int64_t>(kFirstEpoch) * kMicrosPerSecond;
  // The last microsecond of the year 9999. The subtraction is done in integers, because a double
  // of this size cannot tell neighbouring microseconds apart.
  constexpr std::int64_t kLastUs = static_cast<std::int64_t>(kEndEpoch) * kMicrosPerSecond - 1;
  append_iso_from_wall_us(out, epoch > 0 ? kLastUs : kFirstUs, "Z");
}

std::string iso_from_epoch_saturated(double epoch) {
  std::string text;
  append_iso_from_epoch_saturated(text, epoch);
  return text;
}

// NaN fails both comparisons and gives false.
bool epoch_in_text_range(double epoch) { return epoch >= kFirstEpoch && epoch < kEndEpoch; }

std::string current_period_start_iso() {
  std::int64_t days = floor_div(floor_div(wall_now_us(), kMicrosPerSecond), kSecondsPerDay);
  CivilDate date = civil_from_days(days);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-01T00:00:00+00:00", static_cast<long long>(date.year),
                date.month);
  return buffer;
}

double parse_iso_epoch(const std::string& text) {
  ParsedIso p = IsoReader(text).read();
  // Local time minus its offset is UTC: 12:00+02:00 is 10:00Z.
  if (p.offset_us) return static_cast<double>(p.naive_us - *p.offset_us) / 1e6;
  std::tm local{};
  local.tm_year = static_cast<int>(p.year - 1900);
  local.tm_mon = p.month - 1;
  local.tm_mday = p.day;
  local.tm_hour = p.hour;
  local.tm_min = p.minute;
  local.tm_sec = p.second;
  // Lets mktime decide from the time zone's rules whether daylight saving time applies.
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  // std::tm has no field for fractions, so the microseconds are added afterwards.
  return static_cast<double>(seconds) + p.micro / 1e6;
}

std::optional<std::int64_t> parse_iso_utc_us(const std::string& text) {
  try {
    ParsedIso p = IsoReader(text).read();
    // Without an offset the instant would depend on the host's time zone.
    if (!p.offset_us) return std::nullopt;
    return p.naive_us - *p.offset_us;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Parses the member, not the moved-from parameter; this needs text_ declared before wall_us_. A
// text that does not parse is still kept.
WallStamp::WallStamp(std::string text) : text_(std::move(text)), wall_us_(parse_iso_utc_us(text_)) {}

// Keeps the given number beside its text without parsing it back. Throws std::out_of_range outside
// the years 1 to 9999.
WallStamp WallStamp::at(std::int64_t wall_us) { return WallStamp(iso_from_wall_us(wall_us, "+00:00"), wall_us); }

}  // namespace pelkd
