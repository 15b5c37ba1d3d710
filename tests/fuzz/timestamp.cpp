// Fuzz target: the timestamp parser and the text forms. The two parsers agree on
// every text with an offset, an epoch that parses renders and reads back within
// a microsecond, and the reply form never fails. The input is also read as the
// bits of a double for the rendering alone.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/sample_check.hpp"

namespace {

void check_renders(double epoch) {
  std::string reply_text = pelkd::iso_from_epoch_saturated(epoch);
  if (reply_text.size() != 27) abort();
  try {
    std::string text = pelkd::iso_from_epoch(epoch);
    if (text != reply_text) abort();
    double back = pelkd::parse_iso_epoch(text);
    if (!(std::fabs(back - epoch) <= 1e-6 + std::fabs(epoch) * 1e-15)) abort();
  } catch (const std::out_of_range&) {
  }
  try {
    pelkd::checked_sample_epoch(epoch, "epoch", pelkd::untrusted_reference_epoch(pelkd::read_instant()),
                                pelkd::settings().MAX_SAMPLE_SKEW_SEC);
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelkd;
  auto daemon = fuzz::reset_daemon();
  std::string text(reinterpret_cast<const char*>(data), size);
  auto utc_us = parse_iso_utc_us(text);
  try {
    double epoch = parse_iso_epoch(text);
    if (utc_us && epoch != static_cast<double>(*utc_us) / 1e6) abort();
    check_renders(epoch);
  } catch (const std::invalid_argument&) {
    if (utc_us) abort();  // the stricter reader accepted what the other refused
  }
  if (size == sizeof(double)) {
    double epoch = 0;
    std::memcpy(&epoch, data, sizeof epoch);
    check_renders(epoch);
  }
  return 0;
}
