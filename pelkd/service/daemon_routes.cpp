#include "pelkd/service/daemon_routes.hpp"

#include "pelkd/core/endpoints.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"

namespace pelkd {

std::vector<Route> daemon_routes() {
  auto route = [](Endpoint endpoint, Handler handler, bool changes_state) {
    return Route{std::string(endpoint_path(endpoint)), handler, changes_state};
  };
  return {route(Endpoint::kMetrics, &metrics, /*changes_state=*/false),
          route(Endpoint::kContract, &contract, /*changes_state=*/true),
          route(Endpoint::kHealth, &health, /*changes_state=*/false),
          route(Endpoint::kNow, &now, /*changes_state=*/false),
          route(Endpoint::kStatus, &status, /*changes_state=*/false)};
}

}  // namespace pelkd
