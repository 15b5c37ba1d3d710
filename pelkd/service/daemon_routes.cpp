#include "pelkd/service/daemon_routes.hpp"

#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/reading.hpp"

namespace pelkd {

std::vector<Route> daemon_routes() {
  return {{"/metrics", &metrics, /*changes_state=*/false, &prepare_reader_thread},
          {"/contract", &contract, /*changes_state=*/true},
          {"/health", &health, /*changes_state=*/false, &prepare_operator_thread},
          {"/now", &now, /*changes_state=*/false, &prepare_now_thread},
          {"/status", &status, /*changes_state=*/false, &prepare_operator_thread}};
}

}  // namespace pelkd
