// A site daemon's verdict on the sample it serves: a daemon that answers /time for
// daemons downstream adds one member object to the upstream's reply form, with its
// own bound and verdict. A downstream daemon takes such a sample only from a site
// that is live and safe, adds the site's bound to its own and holds its own live
// verdict no longer than the site's; anything else in that object is a failed poll
// that leaves the model alone, so that a downstream daemon goes to holdover with its
// site. The member's name is one no upstream sends.
#pragma once

#include <optional>

#include "pelkd/core/json.hpp"

namespace pelkd {

// The member object and its members, as the site writes them.
inline constexpr const char* kSiteMember = "pelkd_site";
inline constexpr const char* kSiteUncertaintyMs = "uncertainty_ms";
inline constexpr const char* kSiteSafeToConsume = "safe_to_consume";
inline constexpr const char* kSiteMode = "mode";
inline constexpr const char* kSiteReason = "reason";
inline constexpr const char* kSiteValidUntil = "valid_until";

// Largest inherited bound taken, ms: a site claiming more is refused as hostile.
inline constexpr double kMaxInheritedUncertaintyMs = 3600000.0;

struct SiteVerdict {
  double uncertainty_ms;  // the site's bound
  // How long the site's verdict still held when it served the sample, seconds: its
  // valid_until less the sample's UTC time and less the site's bound, which covers
  // how far the site's wall clock, which valid_until is on, may lie from that time.
  // Negative when it had run out.
  double valid_for_sec;
};

// The site's verdict when the sample carries one, absent when it carries none (a
// sample from the upstream or a cache). Throws SyncFailure
// (FailureKind::kSiteNotLive) when the site says it is not LIVE or not safe, and
// (FailureKind::kSiteVerdictInvalid) when the member is not an object, its bound is not a
// number from 0 to kMaxInheritedUncertaintyMs, or its valid_until or the sample's
// utc_time does not read.
std::optional<SiteVerdict> site_verdict(const Json& sample);

}  // namespace pelkd
