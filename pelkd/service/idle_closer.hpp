// Ends the waits of one io thread's idle connections at their deadlines, with
// one timer for all of them: an idle connection then holds no timer and no read
// buffer, only its wait for the socket to become readable.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

// Touched only by its io thread. The idle list's connections all wait as long,
// so they join it in the order of their deadlines and the timer only ever needs
// the first one's.
class IdleCloser {
 public:
  // idle must outlive the closer.
  IdleCloser(boost::asio::io_context& context, ConnectionList& idle) : timer_(context), idle_(idle) {}

  // A connection joined the idle list with this deadline (steady clock).
  void watch(SteadyTime deadline);

 private:
  void arm(SteadyTime at);

  boost::asio::steady_timer timer_;
  ConnectionList& idle_;
  bool armed_ = false;
};

}  // namespace pelkd
