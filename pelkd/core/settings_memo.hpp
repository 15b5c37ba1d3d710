// Reply texts formed from the settings once per thread, and again only when a
// setting they show changed: the daemon reads its settings once, tests change them.
#pragma once

#include <optional>
#include <tuple>

#include "pelkd/core/settings.hpp"

namespace pelkd {

// Form(s) as formed last on this thread, formed anew when Shown(s), a std::tie of the
// settings the texts show, differs from what it was then.
template <auto Shown, auto Form>
const auto& formed_from_settings(const Settings& s) {
  struct Memo {
    // The values the settings had, to compare with them later.
    std::optional<decltype(std::apply([](const auto&... value) { return std::tuple(value...); }, Shown(s)))> shown;
    decltype(Form(s)) texts;
  };
  thread_local Memo memo;
  if (!memo.shown || *memo.shown != Shown(s)) {
    memo.texts = Form(s);
    memo.shown = Shown(s);
  }
  return memo.texts;
}

}  // namespace pelkd
