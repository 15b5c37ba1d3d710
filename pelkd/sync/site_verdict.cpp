/*
 * Reads what a sample says about the site that served it, and either returns that verdict or
 * refuses the sample. A sample without the site member yields an absent verdict; once the member
 * is there, a missing or malformed required part throws SyncFailure. Liveness is judged before the
 * bound and the instants, so a site that is not live is reported as such even when its other
 * members are broken.
 */
#include "pelkd/sync/site_verdict.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "pelkd/core/json_text.hpp"
#include "pelkd/core/outside_text.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/verdict.hpp"

namespace pelkd {
namespace {

[[noreturn]] void refuse(FailureKind kind, const std::string& why) {
  throw SyncFailure(kind, std::string("site verdict refused: ") + why);
}

// Gives "?" for a missing or non-text member, so a refusal message can still be put together.
std::string text_member(const Json& site, const char* name) {
  auto member = site.find(name);
  if (member == site.end() || !member->is_string()) return "?";
  return clean_outside_text(member->get_ref<const std::string&>());
}

// Microseconds since the epoch of a text member with an offset; absent when it is
// missing or does not read.
std::optional<std::int64_t> instant_us_member(const Json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return parse_iso_utc_us(member->get_ref<const std::string&>());
}

}  // namespace

std::optional<SiteVerdict> site_verdict(const Json& sample) {
  if (!sample.is_object()) return std::nullopt;
  auto site = sample.find(kSiteMember);
  if (site == sample.end()) return std::nullopt;
  if (!site->is_object()) refuse(FailureKind::kSiteVerdictInvalid, std::string(kSiteMember) + " is not an object");
  auto safe = site->find(kSiteSafeToConsume);
  // Only a JSON true counts: the text "true" or the number 1 reads as not safe.
  bool is_safe = safe != site->end() && safe->is_boolean() && safe->get<bool>();
  std::string mode = text_member(*site, kSiteMode);
  if (!is_safe || mode != contract_mode_text(ContractMode::kLive)) {
    refuse(FailureKind::kSiteNotLive, "the site is " + mode + " (" + text_member(*site, kSiteReason) + ")" +
                                 (is_safe ? "" : ", not safe to consume"));
  }
  auto bound = site->find(kSiteUncertaintyMs);
  if (bound == site->end() || !bound->is_number()) refuse(FailureKind::kSiteVerdictInvalid, "the site's bound is not a number");
  double ms = bound->get<double>();
  if (!(std::isfinite(ms) && ms >= 0.0 && ms <= kMaxInheritedUncertaintyMs)) {
    refuse(FailureKind::kSiteVerdictInvalid, "the site's bound is outside 0 to " + format_double(kMaxInheritedUncertaintyMs) + " ms");
  }
  std::optional<std::int64_t> valid_until_us = instant_us_member(*site, kSiteValidUntil);
  std::optional<std::int64_t> served_utc_us = instant_us_member(sample, "utc_time");
  if (!valid_until_us || !served_utc_us) {
    refuse(FailureKind::kSiteVerdictInvalid, "the site's valid_until or utc_time does not read");
  }
  // Remaining validity is the site's own valid_until less its own utc_time, so the local clock
  // plays no part, and the bound is taken off as well: 30 s apart with a bound of 20 ms gives
  // 29.98 s. The instants are subtracted as integers, before the conversion to double. A
  // valid_until earlier than utc_time gives a negative result, not a refusal.
  return SiteVerdict{ms, static_cast<double>(*valid_until_us - *served_utc_us) / 1e6 - ms / 1000.0};
}

}  // namespace pelkd
