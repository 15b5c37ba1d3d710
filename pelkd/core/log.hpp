// The structured log: one redacted JSON line per event on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelkd/core/json.hpp"

namespace pelkd {

// The two fields every event carries besides its own.
inline constexpr const char* kSourceAuthority = "pelk_api_core";
inline constexpr const char* kLocalRole = "contract_enforcement_layer";
inline constexpr const char* kServiceName = "pelkd-rc5-oskel-witness";

using LogFields = std::vector<std::pair<std::string, Json>>;

// Builds and writes one line; never fails towards the caller and writes nothing
// when STRUCTURED_LOGS is false. Safe from any thread, with or without _lock.
void json_log(std::string_view event, std::string_view level, const LogFields& fields);

// Writes "mode_transition" when mode or reason differs from the pair last logged,
// then stores the pair. Called with _lock held.
void log_contract_transition_unlocked(const std::string& mode, const std::string& reason, bool safe_to_consume);

// Tests capture lines here instead of standard output; an empty function restores it.
void set_log_sink(std::function<void(const std::string& line)> sink);

}  // namespace pelkd
