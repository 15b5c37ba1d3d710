// The HTTP date form (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"): written in
// every reply's Date field, read from an upstream's Retry-After.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkd {

// Appends the IMF-fixdate of whole seconds since the epoch (wall clock).
void append_http_date(std::string& out, std::int64_t epoch_sec);

// Appends "\r\nDate: " and the wall clock's current second. The text is formed
// once per second and thread, so a busy listener pays a clock read and a copy.
void append_date_field(std::string& head);

// Whole seconds since the epoch of an HTTP date in the preferred form
// (IMF-fixdate); absent for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace pelkd
