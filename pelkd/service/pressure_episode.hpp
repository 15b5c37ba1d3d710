// One episode of descriptor pressure, from the first time the listener had to
// make room until a quiet second; logged once ("connection_pressure"), when it
// ends, with its counts.
#pragma once

#include <chrono>
#include <cstddef>

#include "pelkd/service/io_loop.hpp"
#include "pelkd/service/server_shared.hpp"

namespace pelkd {

// Touched only by the accepting thread.
class PressureEpisode {
 public:
  // loop (the accepting thread's) and server must outlive the episode.
  PressureEpisode(IoLoop& loop, const ServerShared& server);

  // The listener had to make room: a connection was waiting at the cap, or an
  // accept failed for lack of descriptors or memory (accept_failed).
  void note(bool accept_failed, std::size_t connection_cap);

 private:
  using SteadyClock = std::chrono::steady_clock;

  // Ends the episode once it has been quiet long enough, or has lasted too long.
  void end_if_over();
  void log_end();

  LoopTimer timer_;
  const ServerShared& server_;
  bool active_ = false;
  SteadyClock::time_point started_;        // monotonic: the episode's first pressure
  SteadyClock::time_point last_pressure_;  // monotonic: its latest
  std::size_t idle_closed_at_start_ = 0;
  std::size_t slow_closed_at_start_ = 0;
  std::size_t open_peak_ = 0;
  std::size_t accepts_failed_ = 0;  // accepts that failed for lack of descriptors or memory
  std::size_t pauses_ = 0;
  std::size_t connection_cap_ = 0;
};

}  // namespace pelkd
