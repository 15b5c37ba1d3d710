// A number that is the whole of a text, as the daemon reads numbers from its own
// files, the fetch helper's frames and the kernel's: every byte must belong to
// the number, so "12 " or "12abc" is not 12.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace pelkd {

// Absent for an empty text, a text with anything beside the number, or a
// number outside Number's range.
template <class Number>
std::optional<Number> number_of_text(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pelkd
