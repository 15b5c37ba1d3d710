#include "pelkd/service/daemon_routes.hpp"

#include "pelkd/core/settings.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/site_time.hpp"

namespace pelkd {

std::vector<Route> daemon_routes() {
  std::vector<Route> routes{{"/metrics", &metrics, /*changes_state=*/false},
                            {"/contract", &contract, /*changes_state=*/true},
                            {"/health", &health, /*changes_state=*/false},
                            {"/now", &now, /*changes_state=*/false},
                            {"/status", &status, /*changes_state=*/false}};
  // Off by default, so that the path stays unknown (404) on a daemon that serves no site.
  if (settings().SITE_SOURCE) routes.push_back({"/time", &site_time, /*changes_state=*/false});
  return routes;
}

}  // namespace pelkd
