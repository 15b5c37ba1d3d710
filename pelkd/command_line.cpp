/*
 * Turns the argument list into one CommandLine value that says what to do and with which options.
 * The first argument alone selects the action, so "--json --status" is refused as an unknown
 * argument, while the helpers for --list-settings, --status and --wait-safe read what follows it.
 * --status and --wait-safe share one loop, which tells them apart by the action already set in the
 * result passed in. A wrong argument comes back as a result with kUsageError and a message, not as
 * an exception. The functions share no state.
 */
#include "pelkd/command_line.hpp"

#include <stdexcept>

#include "pelkd/core/settings.hpp"

namespace pelkd {
namespace {

// Builds a fresh result, so options parsed before the error are not carried into it.
CommandLine usage_error(std::string why) {
  CommandLine result;
  result.action = Action::kUsageError;
  result.error = std::move(why);
  return result;
}

// --list-settings takes at most one of its two forms.
CommandLine parse_list_settings(const std::vector<std::string>& args) {
  CommandLine result;
  result.action = Action::kListSettings;
  // args[0] is the option itself, so a size of 2 means one form was given; both forms together
  // make 3 and are refused.
  if (args.size() > 2) return usage_error("--list-settings takes at most one of --effective and --describe");
  if (args.size() == 2) {
    if (args[1] == "--effective") {
      result.listing = SettingsListing::kEffective;
    } else if (args[1] == "--describe") {
      result.listing = SettingsListing::kDescribe;
    } else {
      return usage_error("unknown argument to --list-settings: " + args[1]);
    }
  }
  return result;
}

inline constexpr const char* kMaxUncertaintyOption = "--max-uncertainty-ms";
// 365 x 86400 x 1000, more than 32 bits hold. An integer, so that std::to_string prints it in the
// error text without decimals.
inline constexpr long long kLongestUncertaintyMs = 31536000000;  // a year

// The N of --max-uncertainty-ms N: milliseconds from 0 to a year; absent when it is none.
std::optional<double> uncertainty_limit_ms(const std::string& text) {
  try {
    double ms = parse_float_setting(text);
    // A NaN fails both comparisons and so counts as no number.
    if (ms >= 0 && ms <= static_cast<double>(kLongestUncertaintyMs)) return ms;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

// --status and --wait-safe: flags of their own, then at most one URL.
CommandLine parse_daemon_query(const std::vector<std::string>& args, CommandLine result) {
  // args[0] may carry a value, as in "--wait-safe=5"; the loop starts after it.
  const std::string& option = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Matches only the first --json after --status. A repeat, or one after --wait-safe, falls
    // through to the test for a leading dash and is refused.
    if (arg == "--json" && result.action == Action::kStatus && !result.json) {
      result.json = true;
    } else if (arg == kMaxUncertaintyOption && result.action == Action::kWaitSafe && !result.max_uncertainty_ms) {
      // A missing N and an unusable one both leave the limit absent, which the next test reports.
      // Once set, the limit also makes a second --max-uncertainty-ms an unexpected argument.
      result.max_uncertainty_ms = i + 1 < args.size() ? uncertainty_limit_ms(args[i + 1]) : std::nullopt;
      if (!result.max_uncertainty_ms) {
        return usage_error(std::string("--wait-safe: ") + kMaxUncertaintyOption +
                           " needs milliseconds from 0 to " + std::to_string(kLongestUncertaintyMs));
      }
      // Steps over N, which the next pass would otherwise take for the URL.
      ++i;
    } else if (arg.rfind("-", 0) == 0 || result.status_url) {
      // Names the option without its value: "--wait-safe=5" is cut to "--wait-safe", and without
      // an equals sign the whole option stays.
      return usage_error("unexpected argument to " + option.substr(0, option.find('=')) + ": " + arg);
    } else {
      result.status_url = arg;
    }
  }
  return result;
}

// Reads the TIMEOUT attached to the option, then leaves the rest to parse_daemon_query. Without an
// equals sign the default wait stays.
CommandLine parse_wait_safe(const std::vector<std::string>& args) {
  CommandLine result;
  result.action = Action::kWaitSafe;
  const std::string& option = args[0];
  if (auto equals = option.find('='); equals != std::string::npos) {
    std::string text = option.substr(equals + 1);
    try {
      result.wait_safe_sec = parse_float_setting(text);
    } catch (const std::invalid_argument&) {
      // Out of range on purpose, so that text that is no number gets the same message as a number
      // outside the limits.
      result.wait_safe_sec = -1;
    }
    // Written as a negated range so that a NaN is refused too. The 86400 in the message is typed
    // by hand and must follow kLongestWaitSafeSec.
    if (!(result.wait_safe_sec >= 0 && result.wait_safe_sec <= kLongestWaitSafeSec)) {
      return usage_error("--wait-safe: TIMEOUT must be seconds from 0 to 86400, not '" + text + "'");
    }
  }
  return parse_daemon_query(args, result);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  // The default action is kRun; returning here also keeps args[0] from being read on an empty
  // list.
  if (args.empty()) return result;
  const std::string& first = args[0];
  auto alone = [&](Action action) {
    if (args.size() != 1) return usage_error(first + " takes no argument");
    result.action = action;
    return result;
  };
  if (first == "--help" || first == "-h") return alone(Action::kHelp);
  if (first == "--version") return alone(Action::kVersion);
  if (first == "--check-config") return alone(Action::kCheckConfig);
  if (first == "--list-settings") return parse_list_settings(args);
  if (first == "--status") {
    result.action = Action::kStatus;
    return parse_daemon_query(args, result);
  }
  // The prefix includes the equals sign, so "--wait-safely" is still an unknown argument.
  if (first == "--wait-safe" || first.rfind("--wait-safe=", 0) == 0) return parse_wait_safe(args);
  return usage_error("unknown argument: " + first);
}

// The default wait and the exit statuses are literal text here, so a change to their constants in
// the header needs the same change in this text.
std::string usage_text() {
  return "Usage: pelkd [OPTION]\n"
         "Serves PELK time and the time contract on HTTP, with settings from PELK_ environment\n"
         "variables (read once, at start). Without an option the daemon runs until SIGTERM or SIGINT.\n"
         "\n"
         "  --check-config          read and check the settings as a start would, report every\n"
         "                          problem on standard error and exit; starts nothing\n"
         "  --status [--json] [URL] print whether a running daemon's time is safe to consume, and\n"
         "                          its state (default URL: the configured listener,\n"
         "                          http://PELK_BIND_HOST:PELK_BIND_PORT); loopback http only;\n"
         "                          reads /health and /metrics, which change nothing\n"
         "  --wait-safe[=TIMEOUT] [--max-uncertainty-ms N] [URL]\n"
         "                          wait until the daemon says its time is safe to consume\n"
         "                          (TIMEOUT seconds, 60 by default), and with N, until its\n"
         "                          uncertainty bound is also at most N milliseconds\n"
         "  --list-settings         print every setting the daemon reads as NAME=default\n"
         "  --list-settings --effective\n"
         "                          print the values in effect, as NAME=value (the key redacted)\n"
         "  --list-settings --describe\n"
         "                          print NAME, default, range and meaning, separated by tabs\n"
         "  --version               print the daemon and contract versions\n"
         "  --help                  print this text\n"
         "\n"
         "Exit status (as for pelkd-time and the client examples):\n"
         "  0  done; --status, --wait-safe: safe to consume\n"
         "  1  --status, --wait-safe: not safe to consume; serving: cannot listen\n"
         "  2  a wrong argument, or a setting refused (--check-config, a start)\n"
         "  3  --status, --wait-safe: no daemon answers\n"
         "  4  another daemon holds the cache file, its sequence mark, the usage file or the\n"
         "     segment (the message names the file and that daemon's pid)\n";
}

}  // namespace pelkd
