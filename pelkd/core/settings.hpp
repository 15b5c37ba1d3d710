// The read-once configuration record. Every value comes from a PELK_ environment
// variable or its default text, converted and checked once at start; nothing
// changes it later. The table in settings.cpp is the one list of the variables.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelkd {

struct Settings {
  std::string API_URL;
  std::optional<std::string> API_KEY;  // a secret: never logged, served or written
  std::string CONFIG_FILE;             // reported only, never opened
  std::string CONFIG_PRESENT;          // only the exact text "1" means present
  bool API_KEY_PRESENT = false;        // derived: API_KEY set and non-empty
  std::string BIND_HOST;
  long long BIND_PORT = 0;
  std::string CACHE_FILE;
  std::string USAGE_FILE;
  double ACTIVE_REFRESH_SEC = 0;
  double IDLE_REFRESH_SEC = 0;
  double HOLDOVER_RETRY_SEC = 0;
  double IDLE_AFTER_SEC = 0;
  long long REQUESTS_LIMIT = 0;
  double HTTP_TIMEOUT = 0;
  double MAX_SLEW_RATE = 0;          // seconds of correction per second
  double MIN_SLEW_DELTA_SEC = 0;     // deadband, inclusive
  double CONTRACT_LIVE_VALID_SEC = 0;
  double CONTRACT_HOLDOVER_SOFT_SEC = 0;
  double CONTRACT_HOLDOVER_HARD_SEC = 0;
  double CONTRACT_MAX_API_LATENCY_MS = 0;
  double CONTRACT_REJOIN_GUARD_SEC = 0;
  double MAX_SAMPLE_SKEW_SEC = 0;    // a sample time further than this from the trusted time is refused
  // Allowance, parts per million of the downtime, for a wall clock that bridged a reboot.
  double DOWNTIME_CLOCK_ALLOWANCE_PPM = 0;
  std::string DAEMON_VERSION;
  std::string CONTRACT_VERSION;
  std::string RC5_POLICY_PROFILE;
  std::string RC5_HOLDOVER_POLICY_VERSION;
  std::string RC5_OSCILLATOR_CLASS_DECLARED;
  std::string RC5_UNCERTAINTY_MS_BASIS;
  double RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR = 0;
  bool STRUCTURED_LOGS = true;
  long long MAX_CONNECTIONS = 0;     // client connections open at once; 0: all the descriptor limit allows

  bool config_present() const { return CONFIG_PRESENT == "1"; }
};

// Every problem found while reading the settings, one line each naming its
// variable; what() is the first of them.
struct SettingsError : std::runtime_error {
  explicit SettingsError(std::vector<std::string> lines);
  std::vector<std::string> problems;
};

// Looks a variable up: absent gives std::nullopt, present-but-empty gives "".
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads every setting in table order, then checks the values; throws SettingsError
// listing every numeric text that does not convert and every value out of range.
Settings load_settings(const EnvLookup& lookup);
Settings load_settings_from_environment();

// One variable the daemon reads; default_text is absent for a variable without a default.
struct SettingName {
  std::string name;
  std::optional<std::string> default_text;
};

// Every variable the daemon reads, in table order.
const std::vector<SettingName>& known_settings();

// The conversions, exposed for their tests. Both throw std::invalid_argument.
long long parse_integer_setting(const std::string& text);
double parse_float_setting(const std::string& text);
bool parse_bool_setting(const std::string& text);

// The process-wide settings record, read by every module. Tests may replace it.
Settings& settings();

}  // namespace pelkd
