/*
 * Pairs each path with its handler. Only /contract is marked as changing state: serving it takes a
 * sequence number and raises the serve floor.
 */
#include "pelkd/service/daemon_routes.hpp"

#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"

namespace pelkd {

std::vector<Route> daemon_routes() {
  return {{"/metrics", &metrics, /*changes_state=*/false},
          {"/contract", &contract, /*changes_state=*/true},
          {"/health", &health, /*changes_state=*/false},
          {"/now", &now, /*changes_state=*/false},
          {"/status", &status, /*changes_state=*/false}};
}

}  // namespace pelkd
