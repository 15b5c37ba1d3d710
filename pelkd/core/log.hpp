// The structured log: one redacted JSON line per event on standard output.
#pragma once

#include <cstdint>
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

// The line json_log would write, with its line feed; empty when STRUCTURED_LOGS is false.
std::string log_line(std::string_view event, std::string_view level, const LogFields& fields);

// The "mode_transition" line when mode or reason differs from the pair last logged,
// else an empty text; stores the pair. Called with _lock held; writes nothing.
std::string contract_transition_line_unlocked(const std::string& mode, const std::string& reason,
                                              bool safe_to_consume);

// Writes "mode_transition" when mode or reason differs from the pair last logged,
// then stores the pair. Called with _lock held.
void log_contract_transition_unlocked(const std::string& mode, const std::string& reason, bool safe_to_consume);

// A place in the output taken with _lock held, so that lines built later without
// the lock still come out in the order the places were taken (one contract after
// another in sequence order). Lines of consecutive places that are ready together
// share one write. A ticket destroyed without write() gives up its place, so a
// failed request never holds the others back.
class LogTicket {
 public:
  static LogTicket take_unlocked();
  LogTicket(LogTicket&& other) noexcept;
  LogTicket& operator=(LogTicket&&) = delete;
  LogTicket(const LogTicket&) = delete;
  ~LogTicket();
  // Whole lines, each with its line feed; empty gives the place up. Called once.
  void write(std::string lines);

 private:
  explicit LogTicket(std::uint64_t number) : number_(number) {}
  std::uint64_t number_;
  bool pending_ = true;
};

// Tests capture lines here instead of standard output; an empty function restores it.
void set_log_sink(std::function<void(const std::string& line)> sink);

}  // namespace pelkd
