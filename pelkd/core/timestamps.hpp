// Timestamp texts in UTC and their conversion to epoch seconds. Everything here
// works on the wall clock; the monotonic clock is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pelkd {

// Current wall-clock time: "2023-11-14T22:13:20.500000+00:00".
std::string utcnow_iso();

// Epoch seconds rounded half-even to the microsecond: "2023-11-14T22:13:20.500000Z".
// Throws std::out_of_range outside the years 1 to 9999.
std::string iso_from_epoch(double epoch);

// The same form for replies, which must never fail: an epoch outside the years 1 to
// 9999 is written as the nearest instant the form can express (NaN as the first).
std::string iso_from_epoch_saturated(double epoch);

// Start of the current UTC month: "2023-11-01T00:00:00+00:00".
std::string current_period_start_iso();

// Whole microseconds since the epoch in the current-time form, without the suffix rule.
std::string iso_from_wall_us(std::int64_t wall_us, const char* suffix);

// The same texts appended to out, without allocating beyond out's own growth.
void append_iso_from_wall_us(std::string& out, std::int64_t wall_us, const char* suffix);
void append_iso_from_epoch(std::string& out, double epoch);
void append_iso_from_epoch_saturated(std::string& out, double epoch);

// iso_from_wall_us's text written at out, which has room for kIsoTextBytes; returns
// the end. suffix is "+00:00" or "Z".
inline constexpr std::size_t kIsoTextBytes = 40;
char* write_iso_from_wall_us(char* out, std::int64_t wall_us, const char* suffix);

// An ISO-8601 date-time read as epoch seconds; "Z" reads as "+00:00" and a text
// without an offset is local time. Throws std::invalid_argument when it does not parse.
double parse_iso_epoch(const std::string& text);

// Whole microseconds since the epoch of a text that carries an offset (or "Z");
// absent for a text without an offset or one that does not parse.
std::optional<std::int64_t> parse_iso_utc_us(const std::string& text);

// True for an epoch the text forms can write: finite, within the years 1 to 9999.
bool epoch_in_text_range(double epoch);

// A wall-clock instant kept as the text the daemon shows and stores (the utcnow_iso
// form) beside the microseconds that text reads as. The number is read once, where
// the text is set, so that the requests that take the instant's age never parse it;
// the two cannot drift apart, as neither is set alone.
class WallStamp {
 public:
  // A text from a good sync, a file or a test.
  WallStamp(std::string text);
  WallStamp(const char* text) : WallStamp(std::string(text)) {}
  // A wall-clock reading, in microseconds since the epoch, with its text.
  static WallStamp at(std::int64_t wall_us);

  const std::string& text() const { return text_; }
  // Wall clock, microseconds since the epoch; absent when the text does not read as
  // parse_iso_utc_us reads it (no offset, or not a date-time at all).
  const std::optional<std::int64_t>& wall_us() const { return wall_us_; }
  bool operator==(const WallStamp&) const = default;

 private:
  WallStamp(std::string text, std::int64_t wall_us) : text_(std::move(text)), wall_us_(wall_us) {}
  std::string text_;
  std::optional<std::int64_t> wall_us_;
};

}  // namespace pelkd
