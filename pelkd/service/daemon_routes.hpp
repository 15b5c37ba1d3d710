// The daemon's route table: which handler answers each path of the listener.
#pragma once

#include <vector>

#include "pelkd/service/http_connection.hpp"

namespace pelkd {

// The daemon's routes, in registration order: five, and /time when it serves a site.
std::vector<Route> daemon_routes();

}  // namespace pelkd
