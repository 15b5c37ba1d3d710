/*
 * Turns save results into the shared error record and the log, with one atomic flag deciding which
 * call starts or ends a streak.
 */
#include "pelkd/clock/save_failures.hpp"


#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/log.hpp"

namespace pelkd {

void SaveFailures::failed(const std::string& message) {
  {
    // The inner scope releases _lock, publishing the error, before the log is written.
    StateLock hold;
    record_save_error(error_prefix_, message);
  }
  if (failing_.exchange(true)) return;
  json_log(event_, "WARN", {{"error", message}, {"source_authority", kSourceAuthority}, {"local_role", kLocalRole}});
}

void SaveFailures::succeeded() {
  if (!failing_.exchange(false)) return;
  StateLock hold;
  clear_save_error(error_prefix_);
}

}  // namespace pelkd
