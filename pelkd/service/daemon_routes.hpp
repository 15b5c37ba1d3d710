// The daemon's route table: which handler answers each path of the listener.
#pragma once

#include <vector>

#include "pelkd/service/http_connection.hpp"

namespace pelkd {

// The daemon's five routes, in registration order.
std::vector<Route> daemon_routes();

}  // namespace pelkd
