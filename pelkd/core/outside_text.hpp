// Text that comes from outside (an upstream's status line, a redirect's URL, a
// parser's excerpt of a reply) in the bounded, cleaned form in which it may enter
// the daemon's own documents: last_error, the cache file, the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkd {

// Longest cleaned text, in bytes, before the cut mark.
inline constexpr std::size_t kOutsideTextMaxBytes = 240;

// Every URL in `text` loses its user info, query string and fragment; control
// characters and bytes outside ASCII are written as \xNN; a text longer than
// kOutsideTextMaxBytes is cut there and ends in "...".
std::string clean_outside_text(std::string_view text);

}  // namespace pelkd
