/*
 * Reads the times of an upstream sample and refuses those the daemon cannot compute with.
 * read_sample_times takes each member through read_time_text, which parses it and hands the epoch
 * to checked_sample_epoch. That function throws std::out_of_range, and read_time_text turns it
 * into a SyncFailure, so a sample's caller sees one kind of exception for these refusals.
 */
#include "pelkd/model/sample_check.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pelkd/core/json_text.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/trusted_time.hpp"

namespace pelkd {
namespace {

double read_time_text(const Json& value, const char* member, std::optional<double> reference_epoch,
                      double max_skew_sec) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw SyncFailure(FailureKind::kMissingTime, std::string("sample member ") + member + " is missing or not a text");
  }
  try {
    // Parse errors and refused epochs both end as kInvalidTimestamp; the kMissingTime above is
    // thrown outside the try and so keeps its kind.
    return checked_sample_epoch(parse_iso_epoch(value.get<std::string>()), member, reference_epoch, max_skew_sec);
  } catch (const std::exception& e) {
    throw SyncFailure(FailureKind::kInvalidTimestamp, e.what());
  }
}

}  // namespace

double checked_sample_epoch(double epoch, const char* what, std::optional<double> reference_epoch,
                            double max_skew_sec) {
  if (!epoch_in_text_range(epoch)) throw std::out_of_range(std::string(what) + " is outside the years 1 to 9999");
  if (!reference_epoch) return epoch;
  // skew: the epoch minus the trusted time, either sign.
  double skew_sec = epoch - *reference_epoch;
  // Written as a negated <= so that a NaN skew is refused too. With a limit of 200 s, an epoch of
  // 1000 against a reference of 1300 has skew -300 and is refused.
  if (!(std::fabs(skew_sec) <= max_skew_sec)) {
    throw std::out_of_range(std::string(what) + " is more than " + format_double(max_skew_sec) +
                            " s from the trusted time");
  }
  return epoch;
}

double untrusted_reference_epoch(const Instant& now) { return std::max(now.wall_epoch(), build_epoch()); }

SampleTimes read_sample_times(const Json& sample, std::optional<double> reference_epoch, double max_skew_sec) {
  if (!sample.is_object()) throw SyncFailure(FailureKind::kNotAnObject, "upstream sample is not a JSON object");
  auto pelk_member = sample.find("pelk_time");
  if (pelk_member == sample.end()) throw SyncFailure(FailureKind::kMissingTime, "sample member pelk_time is missing");
  double pelk = read_time_text(*pelk_member, "pelk_time", reference_epoch, max_skew_sec);
  auto utc_member = sample.find("utc_time");
  // An absent or falsy utc_time falls back to the PELK epoch; pelk_time has no such fallback.
  bool utc_given = utc_member != sample.end() && !is_falsy(*utc_member);
  double utc = utc_given ? read_time_text(*utc_member, "utc_time", reference_epoch, max_skew_sec) : pelk;
  return {pelk, utc};
}

}  // namespace pelkd
