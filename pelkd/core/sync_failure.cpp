/*
 * Turns a failure kind into its text and back through one table, indexed by the kind one way and
 * searched the other, so both directions agree.
 */
#include "pelkd/core/sync_failure.hpp"

namespace pelkd {
namespace {

// A kind's value is its index, so the texts stand in the enumerators' order.
constexpr const char* kFailureKindTexts[kFailureKindCount] = {
    "RequestError",     "Timeout",           "ConnectionError", "SSLError",         "InvalidURL",
    "InsecureURL",      "TooManyRedirects",  "ResponseTooLarge", "UnsupportedCharset", "JSONDecodeError",
    "NotAnObject",      "MissingTime",       "InvalidTimestamp", "BelowTrustedBound", "SlowReply",
    "InvalidAge",       "StaleSample",       "SiteNotLive",     "SiteVerdictInvalid",
};
// Fails the build when a kind is appended without raising the count.
static_assert(static_cast<int>(FailureKind::kSiteVerdictInvalid) + 1 == kFailureKindCount, "one text per kind");

}  // namespace

const char* failure_kind_text(FailureKind kind) { return kFailureKindTexts[static_cast<int>(kind)]; }

std::optional<FailureKind> failure_kind_of_text(std::string_view text) {
  for (int k = 0; k < kFailureKindCount; ++k) {
    if (text == kFailureKindTexts[k]) return static_cast<FailureKind>(k);
  }
  return std::nullopt;
}

}  // namespace pelkd
