// The exact text forms of the daemon: numbers, replies and log lines, file documents.
#pragma once

#include <optional>
#include <string>

#include "pelkd/core/json.hpp"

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

// Replies and log lines: compact, members of every object sorted by name,
// everything outside printable ASCII escaped as lower-case \u escapes.
std::string dump_sorted_ascii(const Json& value);

// File documents: members in insertion order, ", " and ": " separators,
// non-ASCII written raw as UTF-8, no final line feed.
std::string dump_file_form(const Json& value);

}  // namespace pelkd
