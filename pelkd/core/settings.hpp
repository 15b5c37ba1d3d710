// The read-once configuration record. Every value comes from a PELK_ environment
// variable or its default text, converted and checked once at start; nothing
// changes it later. The table in settings.cpp is the one list of the variables.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelkd {

// The shortest poll or retry interval, seconds: any shorter would spend the monthly
// quota in hours; this one still lets tests poll several times a second.
inline constexpr double kPollFloorSec = 0.05;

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
  // Longest wait an upstream's Retry-After (429, 503) can impose; HOLDOVER_RETRY_SEC is the shortest.
  double MAX_RETRY_AFTER_SEC = 0;
  double IDLE_AFTER_SEC = 0;
  long long REQUESTS_LIMIT = 0;
  double HTTP_TIMEOUT = 0;
  double POLL_DEADLINE_SEC = 0;      // whole poll, helper start to reply; default a multiple of HTTP_TIMEOUT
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
  // Samples below the trusted lower bound that agree with each other, and the least
  // span (s, boot clock) they cover, before they count as the upstream's correction.
  long long CORRECTION_MIN_SAMPLES = 0;
  double CORRECTION_MIN_SPAN_SEC = 0;
  std::string DAEMON_VERSION;
  std::string CONTRACT_VERSION;
  std::string RC5_POLICY_PROFILE;
  std::string RC5_HOLDOVER_POLICY_VERSION;
  std::string RC5_OSCILLATOR_CLASS_DECLARED;
  std::string RC5_UNCERTAINTY_MS_BASIS;
  double RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR = 0;
  bool STRUCTURED_LOGS = true;
  bool LOG_CONTRACTS = true;         // false: no "contract_served" line per contract
  long long MAX_CONNECTIONS = 0;     // client connections open at once; 0: all the descriptor limit allows
  long long IO_THREADS = 0;          // threads serving the connections; 0: as many as the processors allow
  double KEEPALIVE_TIMEOUT_SEC = 0;   // a client connection's wait for the first byte of a request
  double REQUEST_HEAD_TIMEOUT_SEC = 0;  // a request head's time from its first byte to its end
  double REQUEST_BODY_TIMEOUT_SEC = 0;  // a request body's time from the end of its head
  double REQUEST_BODY_MIN_BYTES_PER_SEC = 0;  // a request body's least average rate after its first second
  std::optional<std::string> FETCH_HELPER;  // absent: pelkd-fetch beside the daemon's executable
  std::string SEGMENT_PATH;          // the shared segment readers map; empty: none is published
  // A shared cache's own header with the sample's age in seconds and finer digits
  // (a field name; empty: only Age is read).
  std::string FINE_AGE_HEADER;
  // Longest time (ms) a shared cache may take to fetch the sample it then serves with
  // an age: the part of a cached sample's age that no header shows.
  double CACHE_FETCH_ALLOWANCE_MS = 0;
  bool SITE_SOURCE = false;          // serve /time in the upstream's form for daemons downstream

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
  std::string range;    // the accepted values, as documented
  std::string meaning;  // one sentence
};

// Every variable the daemon reads, in table order.
const std::vector<SettingName>& known_settings();

// Every variable with its value in effect in s, in table order; the key is shown
// as "[REDACTED]" when set.
std::vector<std::pair<std::string, std::string>> effective_settings(const Settings& s);

// Why an upstream URL is refused (not https, a space, no host, a bad port), or nothing.
std::optional<std::string> upstream_url_problem(const std::string& url);

// The conversions, exposed for their tests. All throw std::invalid_argument; a
// switch accepts 1, true, True, yes, YES, 0, false, False, no and NO only.
long long parse_integer_setting(const std::string& text);
double parse_float_setting(const std::string& text);
bool parse_bool_setting(const std::string& text);

// Takes the key's value out of the process's environment, the copy the kernel
// shows in /proc/PID/environ included, once the settings have been read.
void forget_api_key_in_environment();

// The process-wide settings record, read by every module. Tests may replace it.
Settings& settings();

}  // namespace pelkd
