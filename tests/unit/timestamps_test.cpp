/*
 * Checks the conversion between numeric time and ISO text in both directions, then the age of the
 * last sync, which is worked out from such a text. Pure conversions are plain tests; those that
 * depend on the current time use WallClockTest and set the wall and monotonic clocks themselves.
 * The age tests work on the shared _state and hold _lock while they do. Two spellings of UTC
 * occur: iso_from_epoch ends in Z, while utcnow_iso writes +00:00.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Wall clock pinned to 2026-01-01T00:00:00Z, fresh state.
class WallClockTest : public testing::DaemonTest {};

// Sets TZ for the life of the object and puts the previous value back.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so objects of this type must end in reverse order of their
  // creation, and no other thread should use local time or the environment meanwhile.
  explicit ScopedTimeZone(const char* zone) {
    // getenv returns a pointer into the environment that setenv may overwrite, so the text is
    // copied before the change.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; localtime_r, for one, is not required to do so by
    // itself.
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // TZ was not set before, so it is removed again; an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Rounds to the nearest microsecond, exact ties to even. 0.0078125 is 7812.5 microseconds without
// any binary error and gives 007812; 0.0234375 is 23437.5 and gives 023438. Rounding has to come
// before the split into fields, or the carry from 1767225599.9999996 could not reach the year.
// Negative times count up from the second below: -1.25 is 23:59:58 plus 0.75.
TEST(IsoFromEpoch, MicrosecondsHalfEvenWithCarry) {
  struct Case {
    const char* name;
    double epoch;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"half second", 1700000000.5, "2023-11-14T22:13:20.500000Z"},
           {"epoch zero keeps six zeros", 0.0, "1970-01-01T00:00:00.000000Z"},
           {"just below a second carries", 1700000000.9999996, "2023-11-14T22:13:21.000000Z"},
           {"carry runs into the new year", 1767225599.9999996, "2026-01-01T00:00:00.000000Z"},
           {"sub-microsecond rounds to nearest", 1767225600.1234567, "2026-01-01T00:00:00.123457Z"},
           {"exact tie goes down to even", 0.0078125, "1970-01-01T00:00:00.007812Z"},
           {"exact tie goes up to even", 0.0234375, "1970-01-01T00:00:00.023438Z"},
           {"negative half second", -0.5, "1969-12-31T23:59:59.500000Z"},
           {"negative with fraction", -1.25, "1969-12-31T23:59:58.750000Z"},
           {"leap day", 1709164800.0, "2024-02-29T00:00:00.000000Z"},
           {"first instant of year 1", -62135596800.0, "0001-01-01T00:00:00.000000Z"},
           {"last second of year 9999", 253402300799.0, "9999-12-31T23:59:59.000000Z"}}) {
    EXPECT_EQ(iso_from_epoch(c.epoch), c.text) << c.name;
  }
}

// The current-time form is written field by field from the microseconds; the C
// library's calendar, written with printf, is the reference at the edges of every
// field and at random instants over the whole range.
TEST(IsoFromWallUs, MatchesTheCLibrarysCalendar) {
  auto by_c_library = [](std::int64_t wall_us) {
    // The remainder takes the sign of the dividend in C++, so it is shifted into 0 to 999999. For
    // -1 this gives 999999, and the seconds become (-1 - 999999) / 1000000 = -1, where a plain
    // division would give 0.
    std::int64_t micros = ((wall_us % 1000000) + 1000000) % 1000000;
    std::time_t seconds = static_cast<std::time_t>((wall_us - micros) / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
    return std::string(text);
  };
  // The range is half-open: from the first microsecond of year 1 up to, but not including, the
  // first of year 10000.
  constexpr std::int64_t kFirstUs = -62135596800000000, kEndUs = 253402300800000000;
  std::vector<std::int64_t> instants = {kFirstUs, kEndUs - 1, -1, 0, 999999, 1000000,
                                        951868799999999,   // 2000-02-29T23:59:59.999999, a 400th year
                                        4107542399999999,  // 2100-02-28T23:59:59.999999, no leap day
                                        1709251199999999, 1767225599999999};
  // With a fixed seed, a given build draws the same instants on each run, so a failure can be
  // repeated.
  srandom(11);
  for (int i = 0; i < 20000; ++i) {
    auto span = static_cast<unsigned long long>(kEndUs - kFirstUs);
    // random() gives 31 bits, too few for a span of about 3.2e17, so two draws are joined into 62
    // bits before the modulo.
    auto draw = (static_cast<unsigned long long>(random()) << 31 ^ static_cast<unsigned long long>(random())) % span;
    instants.push_back(kFirstUs + static_cast<std::int64_t>(draw));
  }
  for (std::int64_t wall_us : instants) ASSERT_EQ(iso_from_wall_us(wall_us, "+00:00"), by_c_library(wall_us)) << wall_us;
}

// The first two values are the nearest whole seconds outside the accepted ends tested above. NaN
// needs its own care, since it compares false with both limits and would slip through a check for
// "below or above".
TEST(IsoFromEpoch, OutsideYearsOneTo9999Throws) {
  for (double epoch : {-62135596801.0, 253402300800.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(iso_from_epoch(epoch), std::out_of_range) << epoch;
  }
}

// Reading cuts after six digits where writing rounds, so .9999999 becomes .999999. The offset is
// subtracted to reach UTC: 00:13:20+02:00 is 22:13:20 on the day before.
TEST(ParseIsoEpoch, ReadsOffsetsAndCutsExtraDigits) {
  struct Case {
    const char* name;
    const char* text;
    double epoch;
  };
  for (const Case& c : std::vector<Case>{
           {"Z suffix", "2023-11-14T22:13:20.500000Z", 1700000000.5},
           {"+00:00 offset", "2023-11-14T22:13:20.500000+00:00", 1700000000.5},
           {"+02:00 offset and short fraction", "2023-11-15T00:13:20.5+02:00", 1700000000.5},
           {"negative offset", "2023-11-14T17:13:20-05:00", 1700000000.0},
           {"offset with minutes", "2023-11-15T03:43:20+05:30", 1700000000.0},
           {"seventh digit cut", "2023-11-14T22:13:20.1234567Z", 1700000000.123456},
           {"digits beyond the sixth never round up", "2023-11-14T22:13:20.9999999Z", 1700000000.999999},
           {"hours and minutes only", "2023-11-14T22:13Z", 1699999980.0},
           {"whole seconds", "2023-11-14T22:13:20+00:00", 1700000000.0},
           {"month start form", "2023-11-01T00:00:00+00:00", 1698796800.0},
           {"leap day", "2024-02-29T00:00:00+00:00", 1709164800.0},
           {"leap day of a 400th year", "2000-02-29T00:00:00Z", 951782400.0},
           {"before 1970", "1969-12-31T23:59:59.500000Z", -0.5}}) {
    EXPECT_EQ(parse_iso_epoch(c.text), c.epoch) << c.name;
  }
}

// Precision is lost only on the way out. 1700000000.0078125 is written as .007812, and reading
// finds no further digits to cut.
TEST(ParseIsoEpoch, ReadsBackRenderedEpochRoundedToTheMicrosecond) {
  struct Case {
    double epoch;
    double read_back;
  };
  for (const Case& c : std::vector<Case>{{1700000000.5, 1700000000.5},
                                         {1700000000.9999996, 1700000001.0},
                                         {1767225600.1234567, 1767225600.123457},
                                         {1700000000.0078125, 1700000000.007812},
                                         {-1.25, -1.25},
                                         {0.0, 0.0}}) {
    EXPECT_EQ(parse_iso_epoch(iso_from_epoch(c.epoch)), c.read_back) << iso_from_epoch(c.epoch);
  }
}

// Without Z or an offset the result depends on the process's zone, so TZ is fixed first. Each
// block restores it before the next one starts.
TEST(ParseIsoEpoch, TextWithoutOffsetIsLocalTime) {
  {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(parse_iso_epoch("2023-11-14T22:13:20"), 1700000000.0);
    EXPECT_EQ(parse_iso_epoch("2023-11-14T22:13:20.25"), 1700000000.25);
  }
  {
    // POSIX counts hours west of Greenwich as positive, hence the minus for a zone in the east.
    ScopedTimeZone zone("XXX-2");  // two hours east of UTC, no daylight saving
    EXPECT_EQ(parse_iso_epoch("2023-11-15T00:13:20"), 1700000000.0);
  }
}

// Covers broken or trailing text, fields of the wrong width, and well-formed but impossible dates.
// 1900 has no leap day, because a century year must be divisible by 400.
TEST(ParseIsoEpoch, RefusesTextsThatDoNotParseAndImpossibleDates) {
  for (const char* text : {"",
                           "garbage",
                           "1700000000.5",
                           "2023-11-14T",
                           "2023-11-14T22:13:20.",
                           "2023-11-14T22:13:20.5X",
                           "2023-11-14T22:13:20+",
                           "2023-11-14T22:13:20Z trailing",
                           "2023-11-14T22:13:20ZZ",
                           "23-11-14T22:13:20Z",
                           "2023-1-14T22:13:20Z",
                           "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2023-11-31T00:00:00Z",
                           "2023-13-01T00:00:00Z",
                           "2023-00-10T00:00:00Z",
                           "2023-11-00T00:00:00Z",
                           "0000-01-01T00:00:00Z",
                           "2023-11-14T22:60:00Z"}) {
    EXPECT_THROW(parse_iso_epoch(text), std::invalid_argument) << '"' << text << '"';
  }
}

TEST_F(WallClockTest, CurrentTimeFormKeepsSixDigitsAndOffset) {
  // Set as an integer, so the expected digits owe nothing to floating-point rounding.
  set_test_wall_us(1741356309123456);
  EXPECT_EQ(utcnow_iso(), "2025-03-07T14:05:09.123456+00:00");
  set_wall(testing::kT);
  EXPECT_EQ(utcnow_iso(), "2026-01-01T00:00:00.000000+00:00");
}

// The rows sit one microsecond apart on either side of a month's start. The result has no
// fraction, unlike utcnow_iso.
TEST_F(WallClockTest, PeriodStartIsTheFirstOfTheUtcMonth) {
  struct Case {
    const char* name;
    std::int64_t wall_us;
    const char* start;
  };
  for (const Case& c : std::vector<Case>{
           {"last microsecond of March", 1743465599999999, "2025-03-01T00:00:00+00:00"},
           {"first microsecond of April", 1743465600000000, "2025-04-01T00:00:00+00:00"},
           {"last microsecond of the year", 1767225599999999, "2025-12-01T00:00:00+00:00"},
           {"first microsecond of the year", 1767225600000000, "2026-01-01T00:00:00+00:00"},
           {"leap day", 1709251199999999, "2024-02-01T00:00:00+00:00"},
           {"month start itself", 1698796800000000, "2023-11-01T00:00:00+00:00"}}) {
    set_test_wall_us(c.wall_us);
    EXPECT_EQ(current_period_start_iso(), c.start) << c.name;
  }
}

// A text that is absent, unreadable or without an offset gives no age; it is not taken as local
// time, as parse_iso_epoch would do. A sync in the future gives 0, not a negative age.
TEST_F(WallClockTest, AgeOfLastGoodSyncOnTheWallClock) {
  struct Case {
    const char* name;
    std::optional<std::string> last_ok;
    std::optional<double> age;
  };
  // The wall clock stands at 2026-01-01T00:00:00Z.
  for (const Case& c : std::vector<Case>{
           {"absent", std::nullopt, std::nullopt},
           {"empty", "", std::nullopt},
           {"no offset", "2025-12-31T23:59:47.500000", std::nullopt},
           {"garbage", "yesterday", std::nullopt},
           {"impossible date", "2025-02-30T00:00:00+00:00", std::nullopt},
           {"equal to now", "2026-01-01T00:00:00.000000+00:00", 0.0},
           {"exactly 12.5 s", "2025-12-31T23:59:47.500000+00:00", 12.5},
           {"Z read as UTC", "2025-12-31T23:59:47.5Z", 12.5},
           {"one microsecond", "2025-12-31T23:59:59.999999+00:00", 1e-06},
           {"other offset", "2026-01-01T01:59:50+02:00", 10.0},
           {"three days", "2025-12-29T00:00:00+00:00", 259200.0},
           {"in the future is no fresher than now", "2026-01-01T00:00:10+00:00", 0.0}}) {
    std::lock_guard<Mutex> hold(_lock);
    // Only the text is written, without mark_last_good_sync, so no monotonic count goes with it.
    _state.sync.last_ok = c.last_ok;
    EXPECT_EQ(cache_age_sec(_state, read_instant()), c.age) << c.name;
  }
}

// The larger of the two counts wins. With the wall clock set back an hour it says -3590 and the
// monotonic 10 is used; set forward, 3610 beats 10.
TEST_F(WallClockTest, AgeIsTheWallClockAgeButNeverBelowTheMonotonicCount) {
  struct Case {
    const char* name;
    double wall_since_sync;  // seconds the wall clock moved since the sync
    double mono_since_sync;  // seconds the monotonic clock counted since the sync
    double age;
  };
  for (const Case& c : std::vector<Case>{
           {"both clocks agree", 45.0, 45.0, 45.0},
           {"suspend of an hour moves both", 3600.0, 3600.0, 3600.0},
           {"wall clock set back an hour", 10.0 - 3600.0, 10.0, 10.0},
           {"wall clock set forward counts as it says", 3610.0, 10.0, 3610.0},
           {"monotonic count kept to whole microseconds", 0.0, 12.3, 12.3}}) {
    SCOPED_TRACE(c.name);
    std::lock_guard<Mutex> hold(_lock);
    // Both clocks are reset because the previous row moved them, and the sync is recorded before
    // they move again.
    set_wall(testing::kT);
    set_mono(1000.0);
    mark_last_good_sync(read_instant());
    set_wall(testing::kT + c.wall_since_sync);
    set_mono(1000.0 + c.mono_since_sync);
    // Exact equality for 12.3 needs the count in whole microseconds; as doubles, 1012.3 - 1000.0
    // is not quite 12.3.
    EXPECT_EQ(cache_age_sec(_state, read_instant()), c.age);
  }
}

// The text must keep its six digits through writing and reading; cut to whole seconds it would
// give an age of 0.123456.
TEST_F(WallClockTest, AgeOfTheTextJustWrittenIsZero) {
  std::lock_guard<Mutex> hold(_lock);
  set_test_wall_us(1741356309123456);
  _state.sync.last_ok = utcnow_iso();
  EXPECT_EQ(cache_age_sec(_state, read_instant()), 0.0);
}

}  // namespace
}  // namespace pelkd
