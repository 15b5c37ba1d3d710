/*
 * Folds a burst of note() calls into one log entry. The first call snapshots the server's running
 * close counts and arms the timer; later ones only update the tallies. When the timer fires,
 * end_if_over() re-arms it or ends the episode and logs.
 */
#include "pelkd/service/pressure_episode.hpp"

#include <algorithm>
#include <cmath>

#include "pelkd/core/log.hpp"

namespace pelkd {

namespace {

// A pressure episode ends after a quiet second, or after a minute of pressure.
constexpr auto kEpisodeQuiet = std::chrono::seconds(1);
constexpr auto kEpisodeLongest = std::chrono::seconds(60);

}  // namespace

PressureEpisode::PressureEpisode(IoLoop& loop, const ServerShared& server)
    : timer_(loop, [this] { end_if_over(); }), server_(server) {}

void PressureEpisode::note(bool accept_failed, std::size_t connection_cap) {
  SteadyClock::time_point now = SteadyClock::now();
  if (!active_) {
    active_ = true;
    started_ = now;
    idle_closed_at_start_ = server_.idle_closed.load();
    slow_closed_at_start_ = server_.slow_closed.load();
    open_peak_ = 0;
    accepts_failed_ = 0;
    pauses_ = 0;
    connection_cap_ = connection_cap;
    timer_.arm(now + kEpisodeQuiet);
  }
  // The timer is not moved here; end_if_over() derives the new deadline from this time.
  last_pressure_ = now;
  open_peak_ = std::max(open_peak_, server_.open_connections.load());
  accepts_failed_ += accept_failed ? 1 : 0;
  ++pauses_;
}

void PressureEpisode::end_if_over() {
  SteadyClock::time_point now = SteadyClock::now();
  SteadyClock::time_point quiet_end = last_pressure_ + kEpisodeQuiet;  // monotonic
  // Pressure at 0 s and 0.4 s: the first firing at 1 s re-arms for 1.4 s, which ends it.
  if (now < quiet_end && now - started_ < kEpisodeLongest) {
    timer_.arm(quiet_end);
    return;
  }
  // If pressure goes on past the limit, the next note() starts a new episode with fresh counts.
  active_ = false;
  log_end();
}

void PressureEpisode::log_end() {
  // Excludes the closing quiet time, so a single note() gives 0.
  double duration_sec = std::chrono::duration<double>(last_pressure_ - started_).count();
  json_log(Event::kConnectionPressure, "WARN",
           {{"connection_limit", connection_cap_},
            {"open_connections_peak", open_peak_},
            {"idle_closed", server_.idle_closed.load() - idle_closed_at_start_},
            {"slow_closed", server_.slow_closed.load() - slow_closed_at_start_},
            {"accepts_failed", accepts_failed_},
            {"accept_pauses", pauses_},
            {"duration_sec", std::round(duration_sec * 1000.0) / 1000.0}});
}

}  // namespace pelkd
