#include "pelkd/service/idle_closer.hpp"

#include <boost/beast/core/error.hpp>

namespace pelkd {

void IdleCloser::watch(SteadyTime deadline) {
  // An armed timer fires at or before every later joiner's deadline.
  if (!armed_) arm(deadline);
}

void IdleCloser::arm(SteadyTime at) {
  armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::beast::error_code ec) {
    armed_ = false;
    if (ec) return;  // the server stops
    idle_.close_expired(SteadyTime::clock::now());
    if (auto next = idle_.first_deadline()) arm(*next);
  });
}

}  // namespace pelkd
