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
  kListSettings,  // --list-settings
  kStatus,        // --status [URL]
  kUsageError,    // anything else
};

struct CommandLine {
  Action action = Action::kRun;
  std::optional<std::string> status_url;  // --status only; absent: the configured listener
  std::string error;                      // kUsageError only: what was wrong
};

// args excludes the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help; also written, after the error, on a usage error.
std::string usage_text();

// Exit statuses of the daemon, also listed in the usage text.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotServe = 1;  // cannot listen; --status: no answer
inline constexpr int kExitBadSettings = 2;  // and usage errors

}  // namespace pelkd
