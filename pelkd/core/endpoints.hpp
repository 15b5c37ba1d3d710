// The daemon's endpoints: the one list of their paths. The route table
// (pelkd/service/daemon_routes.cpp) gives each its handler; the request counter
// and the metrics tell them apart by their place in this list.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace pelkd {

enum class Endpoint : std::size_t { kNow, kContract, kHealth, kStatus, kMetrics };

inline constexpr std::string_view kEndpointPaths[] = {"/now", "/contract", "/health", "/status", "/metrics"};
inline constexpr std::size_t kEndpointPathCount = std::size(kEndpointPaths);
static_assert(static_cast<std::size_t>(Endpoint::kMetrics) + 1 == kEndpointPathCount, "one path per endpoint");

constexpr std::string_view endpoint_path(Endpoint endpoint) { return kEndpointPaths[static_cast<std::size_t>(endpoint)]; }

}  // namespace pelkd
