#include "pelkd/model/sample_check.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/trusted_time.hpp"

namespace pelkd {
namespace {

double read_time_text(const Json& value, const char* member, std::optional<double> reference_epoch) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw SyncFailure("MissingTime", std::string("sample member ") + member + " is missing or not a text");
  }
  try {
    return checked_sample_epoch(parse_iso_epoch(value.get<std::string>()), member, reference_epoch);
  } catch (const std::exception& e) {
    throw SyncFailure("InvalidTimestamp", e.what());
  }
}

double wall_now_epoch() { return static_cast<double>(wall_now_us()) / 1e6; }

}  // namespace

double checked_sample_epoch(double epoch, const char* what, std::optional<double> reference_epoch) {
  if (!epoch_in_text_range(epoch)) throw std::out_of_range(std::string(what) + " is outside the years 1 to 9999");
  if (!reference_epoch) return epoch;
  // skew: the epoch minus the trusted time, either sign.
  double skew_sec = epoch - *reference_epoch;
  if (!(std::fabs(skew_sec) <= settings().MAX_SAMPLE_SKEW_SEC)) {
    throw std::out_of_range(std::string(what) + " is more than " + format_double(settings().MAX_SAMPLE_SKEW_SEC) +
                            " s from the trusted time");
  }
  return epoch;
}

double checked_sample_epoch(double epoch, const char* what) {
  return checked_sample_epoch(epoch, what, std::max(wall_now_epoch(), build_epoch()));
}

SampleTimes read_sample_times(const Json& sample, std::optional<double> reference_epoch) {
  if (!sample.is_object()) throw SyncFailure("NotAnObject", "upstream sample is not a JSON object");
  auto pelk_member = sample.find("pelk_time");
  if (pelk_member == sample.end()) throw SyncFailure("MissingTime", "sample member pelk_time is missing");
  double pelk = read_time_text(*pelk_member, "pelk_time", reference_epoch);
  auto utc_member = sample.find("utc_time");
  bool utc_given = utc_member != sample.end() && !is_falsy(*utc_member);
  double utc = utc_given ? read_time_text(*utc_member, "utc_time", reference_epoch) : pelk;
  return {pelk, utc};
}

SampleTimes read_sample_times(const Json& sample) {
  return read_sample_times(sample, std::max(wall_now_epoch(), build_epoch()));
}

}  // namespace pelkd
