// The daemon's endpoints: the one list of their paths. The route table
// (pelkd/service/daemon_routes.cpp) gives each its handler; the request counter
// and the metrics tell the first five apart by their place in this list.
// The site's /time (served only with SITE_SOURCE set) counts as "other".
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace pelkd {

enum class Endpoint : std::size_t { kNow, kContract, kHealth, kStatus, kMetrics, kSiteTime };

inline constexpr std::string_view kEndpointPaths[] = {"/now", "/contract", "/health", "/status", "/metrics", "/time"};
static_assert(static_cast<std::size_t>(Endpoint::kSiteTime) + 1 == std::size(kEndpointPaths), "one path per endpoint");
// The endpoints the request counter tells apart: those up to /metrics.
inline constexpr std::size_t kCountedEndpointCount = static_cast<std::size_t>(Endpoint::kMetrics) + 1;

constexpr std::string_view endpoint_path(Endpoint endpoint) { return kEndpointPaths[static_cast<std::size_t>(endpoint)]; }

}  // namespace pelkd
