// The daemon's command line: what the arguments ask for, and the usage text.
// Nothing here reads the settings or starts anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelkd {

enum class Action {
  kRun,           // no arguments: serve until stopped
  kHelp,          // --help
  kVersion,       // --version
  kCheckConfig,   // --check-config
  kListSettings,  // --list-settings [--effective | --describe]
  kStatus,        // --status [--json] [URL]
  kWaitSafe,      // --wait-safe[=TIMEOUT] [--max-uncertainty-ms N] [URL]
  kUsageError,    // anything else
};

// How long --wait-safe waits when no TIMEOUT is given, and the longest it accepts.
inline constexpr double kDefaultWaitSafeSec = 60;
inline constexpr double kLongestWaitSafeSec = 86400;

// Which settings --list-settings prints.
enum class SettingsListing {
  kDefaults,   // NAME=default
  kEffective,  // NAME=the value in effect (the key redacted)
  kDescribe,   // NAME, default, range and meaning, separated by tabs
};

struct CommandLine {
  Action action = Action::kRun;
  std::optional<std::string> status_url;  // --status, --wait-safe; absent: the configured listener
  bool json = false;                      // --status --json
  SettingsListing listing = SettingsListing::kDefaults;
  double wait_safe_sec = kDefaultWaitSafeSec;  // --wait-safe
  // --wait-safe --max-uncertainty-ms: safe only while the bound is at most this, ms.
  std::optional<double> max_uncertainty_ms;
  std::string error;                           // kUsageError only: what was wrong
};

// args excludes the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help; also written, after the error, on a usage error.
std::string usage_text();

// Exit statuses of the daemon, also listed in the usage text.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotServe = 1;  // cannot listen
inline constexpr int kExitNotSafe = 1;      // --status, --wait-safe: the daemon says not safe
inline constexpr int kExitBadSettings = 2;  // and usage errors
inline constexpr int kExitNoDaemon = 3;     // --status, --wait-safe: no daemon answers
inline constexpr int kExitStateInUse = 4;   // another daemon holds the state files or the segment

}  // namespace pelkd
