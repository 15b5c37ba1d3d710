// Counts since the start, for the metrics: relaxed atomic cells that any thread
// bumps without a lock (the listener bumps one per reply), outside the published
// state so that a count never costs a copy of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "pelkd/core/endpoints.hpp"

namespace pelkd {

// How a poll ended.
enum class SyncOutcome : std::size_t {
  kSuccess,
  kHttpError,          // the upstream answered a status other than 200
  kRequestError,       // no usable reply: transport, TLS, parse or sample failure
  kSkippedMissingKey,  // not sent: no key
  kSkippedQuota,       // not sent: quota exhausted
  kCount
};
inline constexpr std::string_view kSyncOutcomeLabels[] = {"success", "http_error", "request_error",
                                                          "skipped_missing_key", "skipped_quota_exhausted"};

// The endpoints (endpoints.hpp) and status codes the request counter tells apart;
// any other path counts as "other", the last row, and so does a request refused
// before it was routed.
inline constexpr std::size_t kEndpointCount = kCountedEndpointCount + 1;
inline constexpr unsigned kCountedCodes[] = {200, 400, 404, 405, 413, 431, 500, 505};
inline constexpr std::size_t kCodeCount = std::size(kCountedCodes) + 1;  // the last cell: any other code
// The label of the "other" endpoint row and of the "other" code cell.
inline constexpr std::string_view kOtherLabel = "other";

// A counter row's label: the endpoint's path, or "other".
std::string_view counted_endpoint_label(std::size_t endpoint);

// Upper bounds (seconds) of the upstream request duration buckets, with their
// label texts; a last bucket takes everything above.
inline constexpr double kUpstreamDurationBounds[] = {0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0};
inline constexpr std::string_view kUpstreamDurationBoundLabels[] = {"0.05", "0.1", "0.25", "0.5", "1",
                                                                    "2.5",  "5",   "10",   "30"};
inline constexpr std::size_t kUpstreamDurationBuckets = std::size(kUpstreamDurationBounds) + 1;

// The durations counted so far: per bucket (not cumulative) and their sum.
struct UpstreamDurations {
  std::uint64_t buckets[kUpstreamDurationBuckets] = {};
  double sum_sec = 0.0;
};

void count_sync(SyncOutcome outcome);
// One upstream request, from its sending to its reply or failure (boot-clock seconds).
void count_upstream_request(double duration_sec);
void count_contract_served();
// The listener's reply for a request path (the target without its query).
void count_http_reply(std::string_view path, unsigned status);

std::uint64_t syncs_counted(SyncOutcome outcome);
std::uint64_t contracts_served_counted();
UpstreamDurations upstream_durations_counted();
// Replies per endpoint row and status code cell, read in one pass over the stripes.
using HttpReplyCounts = std::array<std::array<std::uint64_t, kCodeCount>, kEndpointCount>;
HttpReplyCounts http_replies_counted();

// Every count back to zero, for tests that compare whole expositions.
void reset_counters();

}  // namespace pelkd
