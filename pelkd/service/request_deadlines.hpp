// The deadline of every wait for a client's bytes: a connection may wait for
// the first byte of a request as long as the idle limit allows; from that first
// byte, the whole head must arrive within the head deadline; a body must arrive
// within the body deadline and, a second after its first wait, at the minimum
// rate. A client that drips its request therefore cannot hold a connection for
// longer than these limits, however often it sends a byte.
#pragma once

#include <chrono>
#include <cstddef>

#include "pelkd/service/http_connection.hpp"

namespace pelkd {

// One per connection; touched only by its io thread.
class RequestDeadlines {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // What a read waits for.
  enum class Wait {
    request,  // the first byte of a request (a new connection, or between requests)
    head,     // the rest of a head whose first byte has come
    body,     // the rest of a body whose head is complete
  };

  // limits must outlive the deadlines.
  explicit RequestDeadlines(const ServerLimits& limits) : limits_(limits) {}

  // The time (steady clock) by which a read issued at now for wait must finish.
  // The head's clock starts at the first read for the head, the body's at the
  // first read for the body; both run until request_done().
  SteadyClock::time_point read_deadline(Wait wait, SteadyClock::time_point now);
  // Counts the bytes of the read that finished last towards the body's rate.
  void received(std::size_t bytes);
  // The request is complete: the next one starts its clocks afresh.
  void request_done() { current_ = Wait::request; }

 private:
  const ServerLimits& limits_;
  Wait current_ = Wait::request;
  SteadyClock::time_point head_started_;  // steady clock: the head's first wait
  SteadyClock::time_point body_started_;  // steady clock: the body's first wait
  std::size_t body_bytes_ = 0;            // read since body_started_
};

}  // namespace pelkd
