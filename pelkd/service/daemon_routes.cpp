#include "pelkd/service/daemon_routes.hpp"

#include "pelkd/core/endpoints.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/site_time.hpp"

namespace pelkd {

std::vector<Route> daemon_routes() {
  auto route = [](Endpoint endpoint, Handler handler, bool changes_state) {
    return Route{std::string(endpoint_path(endpoint)), handler, changes_state};
  };
  std::vector<Route> routes{route(Endpoint::kMetrics, &metrics, /*changes_state=*/false),
                            route(Endpoint::kContract, &contract, /*changes_state=*/true),
                            route(Endpoint::kHealth, &health, /*changes_state=*/false),
                            route(Endpoint::kNow, &now, /*changes_state=*/false),
                            route(Endpoint::kStatus, &status, /*changes_state=*/false)};
  // Off by default, so that the path stays unknown (404) on a daemon that serves no site.
  if (settings().SITE_SOURCE) routes.push_back(route(Endpoint::kSiteTime, &site_time, /*changes_state=*/false));
  return routes;
}

}  // namespace pelkd
