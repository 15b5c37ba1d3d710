// The exact text forms of the daemon: numbers, replies and log lines, file documents.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelkd/core/json.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {

// Shortest text that reads back as the same double, always with a decimal point
// or an exponent: 30.0, 12.5, 5e-06, 0.0001, 1000000000000000.0, 1e+16.
std::string format_double(double value);

// Shortest round-trip text in plain notation with at least one fractional digit
// ("1741944399.875", "1741944400.0"), whatever the magnitude.
std::string format_double_plain(double value);

// The exact binary value rounded half-even to three decimals.
double round3(double value);

// A value that may be absent, rounded to three decimals; null when absent.
Json round3_or_null(const std::optional<double>& value);

// round3 of a value that may be absent.
std::optional<double> round3_if_present(const std::optional<double>& value);

// Replies and log lines: compact, members of every object sorted by name,
// everything outside printable ASCII escaped as lower-case \u escapes.
std::string dump_sorted_ascii(const Json& value);

// The same text appended to out; nothing is allocated beyond out's own growth.
void append_sorted_ascii(std::string& out, const Json& value);

// format_double's text appended to out.
void append_double(std::string& out, double value);

// A reply value appended to out: a finite double in format_double's text, else null.
void append_reply_double(std::string& out, double value);

// A text in its reply form (quoted, printable ASCII, \u escapes) appended to out.
void append_reply_string(std::string& out, std::string_view text);

// A signed integer's decimal digits appended to out.
void append_integer(std::string& out, long long value);

// Writes value's decimal digits at out, zero padded to at least min_digits (at most
// 20); returns the end. For the fixed-width fields of timestamps and request ids.
char* write_zero_padded(char* out, unsigned long long value, int min_digits);

// "00" to "99", for the fixed-width fields written per request: two digits per division.
inline constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes value % 100 as two digits at out; returns the end.
inline char* write_two_digits(char* out, unsigned value) {
  std::memcpy(out, &kDigitPairs[2 * (value % 100)], 2);
  return out + 2;
}

// Writes one object of a reply straight into a buffer, in the reply form. The
// caller gives the members in ascending name order (the order the reply form
// sorts them into); names are plain ASCII and written as they are.
class ReplyObjectWriter {
 public:
  // Writes the opening brace.
  explicit ReplyObjectWriter(std::string& out);
  // Writes members alone, without braces: a run of members that whole_member copies
  // into an object later (close is not called).
  static ReplyObjectWriter members_only(std::string& out) { return ReplyObjectWriter(out, false); }
  // Writes the closing brace; nothing may be added after it.
  void close();

  ReplyObjectWriter& text(std::string_view name, std::string_view value);
  ReplyObjectWriter& text_or_null(std::string_view name, const std::optional<std::string>& value);
  ReplyObjectWriter& text_or_null(std::string_view name, const std::optional<WallStamp>& value);
  ReplyObjectWriter& number(std::string_view name, double value);
  ReplyObjectWriter& number_or_null(std::string_view name, const std::optional<double>& value);
  ReplyObjectWriter& integer(std::string_view name, long long value);
  ReplyObjectWriter& boolean(std::string_view name, bool value);
  // A wall-clock instant in microseconds since the epoch, in the current-time form ("...+00:00").
  ReplyObjectWriter& wall_time(std::string_view name, std::int64_t wall_us);
  // An epoch in the reply's date-time form (the nearest instant it can write), or null.
  ReplyObjectWriter& epoch_time_or_null(std::string_view name, const std::optional<double>& epoch);
  ReplyObjectWriter& null(std::string_view name);
  // A member whose value is already in the reply form.
  ReplyObjectWriter& raw(std::string_view name, std::string_view reply_text);
  // A whole member, name and value, already in the reply form.
  ReplyObjectWriter& whole_member(std::string_view member_text);  // also a run of members
  // Starts a member whose value the caller appends to out() itself.
  std::string& member(std::string_view name);
  std::string& out() { return out_; }
  // Where the value of the member written last lies in out(): [begin, end) offsets.
  std::pair<std::size_t, std::size_t> last_value() const { return {value_begin_, out_.size()}; }

 private:
  ReplyObjectWriter(std::string& out, bool braces);
  std::string& out_;
  bool first_ = true;
  std::size_t value_begin_ = 0;
};

// File documents: members in insertion order, ", " and ": " separators,
// non-ASCII written raw as UTF-8, no final line feed.
std::string dump_file_form(const Json& value);

}  // namespace pelkd
