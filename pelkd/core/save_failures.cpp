/*
 * Puts each failure into last_error under the state lock, then, with the lock released, logs only
 * if failing_ was not already set.
 */
#include "pelkd/core/save_failures.hpp"

#include <mutex>

#include "pelkd/core/log.hpp"
#include "pelkd/core/state.hpp"

namespace pelkd {

void SaveFailures::failed(const std::string& message) {
  {
    StateLock hold;
    _state.last_error = error_prefix_ + message;
  }
  if (failing_.exchange(true)) return;
  json_log(event_, "WARN", {{"error", message}, {"source_authority", kSourceAuthority}, {"local_role", kLocalRole}});
}

}  // namespace pelkd
