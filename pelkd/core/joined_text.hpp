// Texts joined by the compiler: a reply's fixed pieces (a metric's HELP and TYPE
// lines with its sample's name) kept as one constant, so that writing them is one
// append instead of one per piece.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace pelkd {

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  char chars[N];
  consteval Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The parts one after another, without their terminating nulls.
template <Literal... Parts>
struct Joined {
  static constexpr std::size_t kSize = (0 + ... + Parts.view().size());
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    auto at = chars.begin();
    ((at = std::copy_n(Parts.chars, Parts.view().size(), at)), ...);
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kSize};
};

template <Literal... Parts>
inline constexpr std::string_view kJoined = Joined<Parts...>::kText;

}  // namespace pelkd
