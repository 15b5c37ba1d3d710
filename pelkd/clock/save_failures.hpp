// How a file that cannot be saved is reported: last_error gets the failure text at
// every failed save until the next good one, and the structured log gets one WARN
// event per streak of failures, so a read-only folder or a full disk is seen
// without flooding the log.
#pragma once

#include <atomic>
#include <string>

#include "pelkd/core/log_events.hpp"

namespace pelkd {

class SaveFailures {
 public:
  // error_prefix starts last_error ("cache_save_error: ") and must have static storage
  // duration; event is the WARN event.
  SaveFailures(const char* error_prefix, Event event) : error_prefix_(error_prefix), event_(event) {}

  // A failed save: sets last_error to the prefix and message (takes _lock itself) and
  // logs the event with the message when it starts a streak. The message describes the
  // failure; it never holds a file's content.
  void failed(const std::string& message);

  // A successful save: ends the streak and clears this file's error from
  // last_error. Takes _lock only when it ends a streak, so a steady stream of good
  // writes takes no lock.
  void succeeded();

 private:
  const char* error_prefix_;
  Event event_;
  // Atomic: a steady stream of good saves reads it without taking _lock.
  std::atomic<bool> failing_{false};
};

}  // namespace pelkd
