/*
 * Turns named text values, as a rule environment variables, into a checked Settings record, and
 * lists the same settings with their defaults, ranges and values in effect. One table of rows
 * drives all of it: load_settings first stores every row's text, then runs the range checks on the
 * finished record, and throws a single SettingsError holding all the problems found. The table is
 * built once and its order matters, since one row's default is computed from a field an earlier
 * row has filled. settings() holds the process-wide record. The key must be read from the
 * environment before forget_api_key_in_environment wipes it there.
 */
#include "pelkd/core/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "pelkd/core/outside_text.hpp"

namespace pelkd {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The result is a view into the caller's text, so it must not outlive that text. A text of nothing
// but white space gives an empty view, which both number parsers then refuse for lack of digits.
std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Compares against the ASCII digits directly, so the answer does not depend on the locale and a
// negative char is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits starting at pos.
std::size_t digit_run(std::string_view text, std::size_t pos) {
  // A pos at or past the end gives 0, which lets callers ask about the place after a sign, a point
  // or an 'e' without a bounds check of their own.
  std::size_t n = 0;
  while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
  return n;
}

// A value as the operator would write it back: shortest digits, no exponent
// unless the number is huge.
std::string format_setting_number(double value) {
  char buffer[64];
  // The form with neither a precision nor an exponent in the request gives the shortest digits
  // that read back as the same double: 0.25 gives "0.25", 2678400 gives "2678400", while 1e17 is
  // written as "1e+17".
  auto form = std::fabs(value) < 1e17 ? std::chars_format::fixed : std::chars_format::scientific;
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, form);
  return std::string(buffer, result.ptr);
}

}  // namespace

// Checks the whole syntax itself before strtoll runs, because strtoll would stop quietly at the
// first stray character. Both kinds of failure are thrown as std::invalid_argument, the only type
// load_settings catches and turns into a problem line.
long long parse_integer_setting(const std::string& text) {
  std::string_view body = trimmed(text);
  std::size_t pos = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
  // One optional sign and then digits up to the end: "-12" has pos 1 and a run of 2, which meets
  // the size of 3. "12x" has a run of 2 against a size of 3 and is refused, as are "", "+" and "1
  // 2".
  if (digit_run(body, pos) == 0 || pos + digit_run(body, pos) != body.size()) {
    throw std::invalid_argument("not a whole decimal number");
  }
  // A view need not end in a null character, which strtoll requires, hence the copy.
  std::string digits(body);
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like an overflow here.
  errno = 0;
  // The fixed base 10 makes "010" ten rather than an octal eight.
  long long value = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) throw std::invalid_argument("number out of range");
  return value;
}

// Walks sign, whole digits, fraction and exponent with pos, and hands the text to strtod only when
// pos has reached the end. For "1.5e3" pos goes 0, 1, 3, 5, which is the size. This keeps out
// forms strtod would take, such as "inf", "nan" and hexadecimal numbers.
double parse_float_setting(const std::string& text) {
  std::string_view body = trimmed(text);
  std::size_t pos = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
  std::size_t whole = digit_run(body, pos);
  pos += whole;
  std::size_t fraction = 0;
  if (pos < body.size() && body[pos] == '.') {
    fraction = digit_run(body, pos + 1);
    pos += 1 + fraction;
  }
  // Digits on either side of the point are enough, so ".5" and "5." pass while "." and "-" do not.
  if (whole + fraction == 0) throw std::invalid_argument("not a decimal number");
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    std::size_t exp_pos = pos + 1;
    if (exp_pos < body.size() && (body[exp_pos] == '+' || body[exp_pos] == '-')) ++exp_pos;
    std::size_t exp_digits = digit_run(body, exp_pos);
    if (exp_digits == 0) throw std::invalid_argument("malformed exponent");
    pos = exp_pos + exp_digits;
  }
  if (pos != body.size()) throw std::invalid_argument("not a decimal number");
  std::string number(body);
  double value = std::strtod(number.c_str(), nullptr);
  // A well-formed text can still be too large for a double: strtod gives infinity for "1e400".
  if (!std::isfinite(value)) throw std::invalid_argument("number out of range");
  return value;
}

// The match is exact, with no trimming and no folding of case beyond the listed words, so "TRUE",
// " 1" and an empty text are refused.
bool parse_bool_setting(const std::string& text) {
  for (const char* word : {"1", "true", "True", "yes", "YES"}) {
    if (text == word) return true;
  }
  for (const char* word : {"0", "false", "False", "no", "NO"}) {
    if (text == word) return false;
  }
  throw std::invalid_argument("must be one of 1, true, True, yes, YES, 0, false, False, no, NO");
}

// Returns the first problem found, or nothing when the URL is acceptable. It narrows the text in
// steps, from URL to authority to host and port, and each later check relies on the cut made
// before it.
std::optional<std::string> upstream_url_problem(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return "must be an https:// URL";
  }
  for (unsigned char c : url) {
    // With c unsigned, bytes of 0x80 and above compare as large numbers and are caught by the
    // second test; as a signed char they would fall under the first.
    if (c <= ' ' || c >= 0x7f) return "must not contain spaces, control or non-ASCII characters";
  }
  std::string_view authority = std::string_view(url).substr(kScheme.size());
  // The authority ends at the first '/', '?' or '#'. When there is none, find_first_of gives npos
  // and substr keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information up to the last '@', since a colon in it would otherwise be taken for
  // the one before the port: "u:p@host:8443" becomes "host:8443".
  authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto bracket = authority.find(']');
    if (bracket == std::string_view::npos) return "has an unbalanced [ in its host";
    // The brackets are left out of host. For "[::1]:8443" the closing bracket is at 4, so host is
    // "::1" and port is "8443".
    host = authority.substr(1, bracket - 1);
    if (bracket + 1 < authority.size()) {
      if (authority[bracket + 1] != ':') return "has text after the ] of its host";
      port = authority.substr(bracket + 2);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so an IPv6 address must be in brackets: a bare "::1" has its
    // first colon at 0 and is refused for having no host.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "has no host";
  // The colon is in this set for addresses that came out of brackets; a host without brackets was
  // already cut at its first colon.
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~%:") !=
      std::string_view::npos) {
    return "has a character a host name cannot hold";
  }
  if (!port.empty() && (digit_run(port, 0) != port.size() || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
                        std::stoi(std::string(port)) > 65535)) {
    return "has a port that is not a number from 1 to 65535";
  }
  return std::nullopt;
}

namespace {

// One row of the settings table: the variable, its default text (absent: no
// default), how its text is stored (throwing std::invalid_argument when it does
// not convert), why a stored value is refused, its value as it is in effect, the
// documented range and the meaning.
struct SettingRow {
  // Points at a string literal, here as in meaning, so rows can be moved and kept for the life of
  // the process.
  const char* name;
  // When this is absent, store must cope with an absent text, because load_settings has nothing to
  // put in its place.
  std::optional<const char*> default_text;
  std::function<void(Settings&, const std::optional<std::string>&)> store;
  // Runs only after every row has been stored, so it may look at other fields of the record as
  // well as its own.
  std::function<std::optional<std::string>(const Settings&)> problem;
  std::function<std::string(const Settings&)> shown;
  // A std::string rather than a literal because the number rows build it from their NumberRange;
  // the text shown to the operator and the limits enforced therefore come from the same numbers.
  std::string range;
  const char* meaning;
};

using TextMember = std::string Settings::*;
using IntegerMember = long long Settings::*;
using FloatMember = double Settings::*;

// A closed range of numbers, or one open at its lower end.
struct NumberRange {
  double low;
  double high;
  bool low_excluded = false;

  // Worded to follow "must be " in range_check and "accepted: " in load_settings: {1, 65535} gives
  // "from 1 to 65535", and {0, 2678400} with low excluded gives "greater than 0 and at most
  // 2678400".
  std::string text() const {
    return (low_excluded ? "greater than " + format_setting_number(low) + " and at most "
                         : "from " + format_setting_number(low) + " to ") +
           format_setting_number(high);
  }
  bool holds(double value) const {
    return std::isfinite(value) && (low_excluded ? value > low : value >= low) && value <= high;
  }
};

// The ranges of the numbers. Durations are never negative; a poll or retry
// interval below the floor would spend the monthly quota in hours, and the floor
// still lets tests poll several times a second.
constexpr double kLongestIntervalSec = 31 * 86400.0;
constexpr NumberRange kPollInterval{kPollFloorSec, kLongestIntervalSec};
// Zero itself is refused, since the low end is excluded.
constexpr NumberRange kPositiveInterval{0, kLongestIntervalSec, true};
constexpr NumberRange kTimeoutSec{0.001, 600};
// The upper end is three times that of kTimeoutSec, 3 x 600 = 1800, so a deadline derived from an
// accepted PELK_HTTP_TIMEOUT stays inside this range. Raising the limit of one, or the multiple,
// calls for adjusting the other.
constexpr NumberRange kPollDeadlineSec{0.001, 1800};
// The default poll deadline in units of PELK_HTTP_TIMEOUT: room for connecting,
// a slow first byte and a reply that keeps arriving.
constexpr double kPollDeadlineHttpTimeouts = 3.0;
constexpr NumberRange kLatencyMs{1, 600000};
constexpr double kCenturySec = 100 * 31536000.0;
constexpr NumberRange kHoldoverSec{0, kCenturySec};
constexpr NumberRange kCount{0, 9007199254740992.0};  // 2^53, the largest count a file keeps exactly

// Builds the problem function of a number row. Member is a pointer to either a long long or a
// double field, and both are compared as doubles. The lambda holds its own copies of member and
// range, as it outlives this call inside the table.
template <class Member>
std::function<std::optional<std::string>(const Settings&)> range_check(Member member, NumberRange range) {
  return [member, range](const Settings& s) -> std::optional<std::string> {
    double value = static_cast<double>(s.*member);
    if (range.holds(value)) return std::nullopt;
    return "must be " + range.text() + ", not " + format_setting_number(value);
  };
}

// Builds a row that stores its text unchanged. The store function reads *text without testing it,
// which holds because such a row has a default and load_settings fills that in for an absent
// variable. With no check given, every text is accepted, an empty one included.
SettingRow text_row(const char* name, const char* default_text, TextMember member, const char* meaning,
                    std::function<std::optional<std::string>(const std::string&)> check = nullptr,
                    const char* range = "any text") {
  return {name,
          default_text,
          [member](Settings& s, const std::optional<std::string>& text) { s.*member = *text; },
          [member, check](const Settings& s) { return check ? check(s.*member) : std::nullopt; },
          [member](const Settings& s) { return s.*member; },
          range,
          meaning};
}

// A bad value is caught in one of two places: text that is no integer throws from store, while an
// integer outside the range is reported later by problem. For a port, "abc" takes the first way
// and "70000" the second.
SettingRow integer_row(const char* name, const char* default_text, IntegerMember member, NumberRange range,
                       const char* meaning) {
  return {name,
          default_text,
          [member](Settings& s, const std::optional<std::string>& text) { s.*member = parse_integer_setting(*text); },
          range_check(member, range),
          [member](const Settings& s) { return std::to_string(s.*member); },
          range.text(),
          meaning};
}

// The counterpart of integer_row for double fields. The value is shown through
// format_setting_number, so "100.0" is reported as "100".
SettingRow float_row(const char* name, const char* default_text, FloatMember member, NumberRange range,
                     const char* meaning) {
  return {name,
          default_text,
          [member](Settings& s, const std::optional<std::string>& text) { s.*member = parse_float_setting(*text); },
          range_check(member, range),
          [member](const Settings& s) { return format_setting_number(s.*member); },
          range.text(),
          meaning};
}

// `problem` when text holds a character outside `allowed`, else absent.
std::optional<std::string> stray_character_problem(const std::string& text, std::string_view allowed,
                                                   const char* problem) {
  // An empty text holds no stray character and passes, which is what lets PELK_FINE_AGE_HEADER be
  // left empty.
  if (text.find_first_not_of(allowed) != std::string::npos) return std::string(problem);
  return std::nullopt;
}

// Looks at the characters only and resolves nothing. Square brackets are not in the set, so an
// IPv6 address is given bare, as "::1".
std::optional<std::string> bind_host_syntax_problem(const std::string& host) {
  return stray_character_problem(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:%",
                                 "must be an address or a host name, without spaces");
}

// PELK_API_KEY has a row written out by hand because its field is optional and its value must stay
// hidden: absence is stored as absence, and shown gives a fixed mark in place of the text.
std::vector<SettingRow> upstream_rows() {
  return {
      text_row("PELK_API_URL", "https://api.pelk-time.net/time", &Settings::API_URL,
               "Upstream URL.", upstream_url_problem,
               "https://HOST[:PORT][/PATH], no spaces"),
      {"PELK_API_KEY", std::nullopt, [](Settings& s, const std::optional<std::string>& text) { s.API_KEY = text; },
       [](const Settings& s) -> std::optional<std::string> {
         // The key itself is never shown, not even in a refusal.
         for (unsigned char c : s.API_KEY.value_or("")) {
           // A line feed or carriage return in the key would end the header line the key is sent
           // in. Bytes of 0x80 and above pass, since c is unsigned.
           if (c < ' ' || c == 0x7f) return std::string("must not contain control characters");
         }
         return std::nullopt;
       },
       [](const Settings& s) { return s.API_KEY ? std::string("[REDACTED]") : std::string(); },
       "any text without control characters",
       "Key sent as x-api-key; never logged, served or written. Missing: no polls (a warning)."},
      text_row("PELK_CONFIG_FILE", "/etc/pelk/daemon.env", &Settings::CONFIG_FILE,
               "Path of the configuration file, reported only (pelkd-launch reads it)."),
      text_row("PELK_CONFIG_PRESENT", "unknown", &Settings::CONFIG_PRESENT,
               "Set by pelkd-launch: 1 when that file was present."),
      text_row("PELK_BIND_HOST", "127.0.0.1", &Settings::BIND_HOST,
               "Listen address (or a host name).", bind_host_syntax_problem,
               "an address of this host"),
      integer_row("PELK_BIND_PORT", "9095", &Settings::BIND_PORT, {1, 65535}, "Listen port."),
      text_row("PELK_CACHE_FILE", "pelk_cache.json", &Settings::CACHE_FILE,
               "Cache file (relative to the working directory); its folder must exist and be writable."),
      text_row("PELK_USAGE_FILE", "pelk_usage.json", &Settings::USAGE_FILE,
               "Usage file; its folder must exist and be writable."),
  };
}

// The place of PELK_HTTP_TIMEOUT before PELK_POLL_DEADLINE_SEC must be kept: rows are stored in
// this order, and the deadline's store reads HTTP_TIMEOUT. With a timeout of 20 and no deadline
// given, the deadline becomes 60.
std::vector<SettingRow> polling_rows() {
  return {
      float_row("PELK_ACTIVE_REFRESH_SEC", "30", &Settings::ACTIVE_REFRESH_SEC, kPollInterval,
                "Poll interval (s) while a client used /now or /contract recently."),
      float_row("PELK_IDLE_REFRESH_SEC", "30", &Settings::IDLE_REFRESH_SEC, kPollInterval,
                "Poll interval (s) otherwise; wait between checks while the quota is exhausted."),
      float_row("PELK_HOLDOVER_RETRY_SEC", "10", &Settings::HOLDOVER_RETRY_SEC, kPollInterval,
                "Retry interval (s) after a failed poll."),
      float_row("PELK_IDLE_AFTER_SEC", "60", &Settings::IDLE_AFTER_SEC, kPositiveInterval,
                "How long (s) a client counts as active."),
      integer_row("PELK_REQUESTS_LIMIT", "100000", &Settings::REQUESTS_LIMIT, kCount,
                  "Upstream requests per UTC calendar month."),
      float_row("PELK_HTTP_TIMEOUT", "10", &Settings::HTTP_TIMEOUT, kTimeoutSec,
                "Seconds to connect and to wait for each piece of reply data."),
      // Read after PELK_HTTP_TIMEOUT, of which its default is a multiple.
      {"PELK_POLL_DEADLINE_SEC", std::nullopt,
       [](Settings& s, const std::optional<std::string>& text) {
         s.POLL_DEADLINE_SEC = kPollDeadlineHttpTimeouts * s.HTTP_TIMEOUT;  // stays when the text does not convert
         if (text) s.POLL_DEADLINE_SEC = parse_float_setting(*text);
       },
       // A derived deadline is out of range only with PELK_HTTP_TIMEOUT, reported on its own.
       [](const Settings& s) -> std::optional<std::string> {
         // With PELK_HTTP_TIMEOUT at 700 the derived deadline is 2100, above 1800, yet only the
         // timeout is reported. The comparison is exact because store computes the same product
         // from the same field.
         if (s.POLL_DEADLINE_SEC == kPollDeadlineHttpTimeouts * s.HTTP_TIMEOUT) return std::nullopt;
         return range_check(&Settings::POLL_DEADLINE_SEC, kPollDeadlineSec)(s);
       },
       [](const Settings& s) { return format_setting_number(s.POLL_DEADLINE_SEC); }, kPollDeadlineSec.text(),
       "Whole poll (s), fetch helper start to reply; after it the helper is stopped. Default 3 x PELK_HTTP_TIMEOUT."},
      float_row("PELK_MAX_SLEW_RATE", "0.25", &Settings::MAX_SLEW_RATE, {0, 1000, true},
                "Fastest correction rate of a slew (s/s)."),
      float_row("PELK_MIN_SLEW_DELTA_SEC", "0.25", &Settings::MIN_SLEW_DELTA_SEC, {0, 86400},
                "Deadband (s): offsets up to this are not corrected."),
  };
}

// Each row here checks its own range alone; that the soft holdover limit does not exceed the hard
// one is checked in range_problems. The defaults are 6 hours (21600) and 72 hours (259200).
std::vector<SettingRow> contract_rows() {
  return {
      float_row("PELK_CONTRACT_LIVE_VALID_SEC", "45", &Settings::CONTRACT_LIVE_VALID_SEC, kPositiveInterval,
                "How long (s) a good sync keeps the contract live."),
      float_row("PELK_CONTRACT_HOLDOVER_SOFT_SEC", "21600", &Settings::CONTRACT_HOLDOVER_SOFT_SEC, kHoldoverSec,
                "Holdover age (s) beyond which the contract is degraded (still safe); not above the hard limit."),
      float_row("PELK_CONTRACT_HOLDOVER_HARD_SEC", "259200", &Settings::CONTRACT_HOLDOVER_HARD_SEC, kHoldoverSec,
                "Holdover age (s) beyond which the contract fails closed."),
      float_row("PELK_CONTRACT_MAX_API_LATENCY_MS", "5000", &Settings::CONTRACT_MAX_API_LATENCY_MS, kLatencyMs,
                "Upstream latency (ms) above which a live contract is unsafe."),
      float_row("PELK_CONTRACT_REJOIN_GUARD_SEC", "10", &Settings::CONTRACT_REJOIN_GUARD_SEC, {0, 86400},
                "Length (s) of the guarded rejoin after a long holdover."),
      float_row("PELK_MAX_SAMPLE_SKEW_SEC", "31536000", &Settings::MAX_SAMPLE_SKEW_SEC, {0, kCenturySec, true},
                "A sample (or stored time) further than this (s) from the host's clock is refused."),
  };
}

// The on/off rows report no range problem, because parse_bool_setting has already refused every
// other word, and they show "1" or "0" whichever word was given. PELK_FETCH_HELPER has no default
// text, so its store keeps an absent variable absent, distinct from one set to an empty text.
std::vector<SettingRow> reported_rows() {
  return {
      text_row("PELK_DAEMON_VERSION", "1.1.3-rc5-oskel-witness-validity-deadband-observability-fix",
               &Settings::DAEMON_VERSION, "Reported version."),
      text_row("PELK_CONTRACT_VERSION", "1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix",
               &Settings::CONTRACT_VERSION, "Reported contract version."),
      text_row("PELK_POLICY_PROFILE", "rc5_oskel_witness_policy_v0_1_derived_from_rc4_72h",
               &Settings::RC5_POLICY_PROFILE, "Reported as policy_profile."),
      text_row("PELK_HOLDOVER_POLICY_VERSION", "rc5_oskel_witness_holdover_policy_v0_1_derived_from_rc4_72h",
               &Settings::RC5_HOLDOVER_POLICY_VERSION, "Reported as holdover_policy_version."),
      text_row("PELK_OSCILLATOR_CLASS_DECLARED", "unspecified_consumer_hardware",
               &Settings::RC5_OSCILLATOR_CLASS_DECLARED, "Reported as oscillator_class_declared."),
      text_row("PELK_UNCERTAINTY_MS_BASIS", "conservative_model_v1_not_external_metrology_validated",
               &Settings::RC5_UNCERTAINTY_MS_BASIS, "Reported as uncertainty_ms_basis."),
      float_row("PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "100.0", &Settings::RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR,
                {0, 3600000}, "Growth of uncertainty_ms per hour since the last sync."),
      {"PELK_STRUCTURED_LOGS", "1",
       [](Settings& s, const std::optional<std::string>& text) { s.STRUCTURED_LOGS = parse_bool_setting(*text); },
       [](const Settings&) { return std::optional<std::string>(); },
       [](const Settings& s) { return std::string(s.STRUCTURED_LOGS ? "1" : "0"); },
       "1, true, True, yes, YES (on); 0, false, False, no, NO (off)", "Writes the JSON log on standard output."},
      {"PELK_LOG_CONTRACTS", "1",
       [](Settings& s, const std::optional<std::string>& text) { s.LOG_CONTRACTS = parse_bool_setting(*text); },
       [](const Settings&) { return std::optional<std::string>(); },
       [](const Settings& s) { return std::string(s.LOG_CONTRACTS ? "1" : "0"); },
       "1, true, True, yes, YES (on); 0, false, False, no, NO (off)",
       "Writes a contract_served line per /contract; off keeps mode transitions and warnings only."},
      integer_row("PELK_MAX_CONNECTIONS", "0", &Settings::MAX_CONNECTIONS, {0, 1048576},
                  "Client connections open at once; 0: the open-file limit less 64."),
      integer_row("PELK_IO_THREADS", "0", &Settings::IO_THREADS, {0, 256},
                  "Threads serving the connections; 0: the processors the affinity mask and the cgroup's CPU quota "
                  "allow, at most 4."),
      float_row("PELK_KEEPALIVE_TIMEOUT_SEC", "30", &Settings::KEEPALIVE_TIMEOUT_SEC, kPositiveInterval,
                "A client connection's wait (s) for the first byte of a request."),
      float_row("PELK_REQUEST_HEAD_TIMEOUT_SEC", "10", &Settings::REQUEST_HEAD_TIMEOUT_SEC, kPositiveInterval,
                "A request head's time (s) from its first byte to its end."),
      float_row("PELK_REQUEST_BODY_TIMEOUT_SEC", "10", &Settings::REQUEST_BODY_TIMEOUT_SEC, kPositiveInterval,
                "A request body's time (s) from the end of its head."),
      float_row("PELK_REQUEST_BODY_MIN_BYTES_PER_SEC", "1024", &Settings::REQUEST_BODY_MIN_BYTES_PER_SEC,
                {0, 1e12, true}, "A request body's least average rate (bytes/s) after its first second."),
      {"PELK_FETCH_HELPER", std::nullopt,
       [](Settings& s, const std::optional<std::string>& text) { s.FETCH_HELPER = text; },
       [](const Settings&) { return std::optional<std::string>(); },
       [](const Settings& s) { return s.FETCH_HELPER.value_or(""); }, "a path",
       "The fetch helper executable; unset: pelkd-fetch beside the daemon's executable."},
      text_row("PELK_SEGMENT_PATH", "/run/pelkd/contract", &Settings::SEGMENT_PATH,
               "The shared-memory segment local readers map; empty: none is published."),
      float_row("PELK_MAX_RETRY_AFTER_SEC", "3600", &Settings::MAX_RETRY_AFTER_SEC, kPositiveInterval,
                "Longest wait (s) an upstream's Retry-After may ask for; never below PELK_HOLDOVER_RETRY_SEC."),
      float_row("PELK_DOWNTIME_CLOCK_ALLOWANCE_PPM", "200", &Settings::DOWNTIME_CLOCK_ALLOWANCE_PPM, {0, 1000000},
                "Growth of uncertainty_ms after a reboot, in ppm of the downtime the wall clock bridged."),
      integer_row("PELK_CORRECTION_MIN_SAMPLES", "3", &Settings::CORRECTION_MIN_SAMPLES, {2, 1000},
                  "Consecutive samples below the trusted time, agreeing within their latencies, that count "
                  "as the upstream's correction."),
      float_row("PELK_CORRECTION_MIN_SPAN_SEC", "60", &Settings::CORRECTION_MIN_SPAN_SEC, {0, 86400},
                "Least time (s) those samples span before the correction is taken."),
  };
}

// A header field name (RFC 9110 token), or empty.
std::optional<std::string> field_name_problem(const std::string& name) {
  // The set has no colon, space or control character, any of which would break the name off from
  // its value in a header line.
  return stray_character_problem(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~",
                                 "must be a header field name (letters, digits, '-' and the like), or empty");
}

// PELK_FINE_AGE_HEADER has an empty default, so the daemon starts without the header being
// configured; field_name_problem accepts that empty text.
std::vector<SettingRow> fleet_rows() {
  return {
      text_row("PELK_FINE_AGE_HEADER", "", &Settings::FINE_AGE_HEADER,
               "A shared cache's header with the sample's age in seconds with finer digits; empty: Age alone.",
               field_name_problem, "a header field name, or empty"),
      float_row("PELK_CACHE_FETCH_ALLOWANCE_MS", "250", &Settings::CACHE_FETCH_ALLOWANCE_MS, {0, 600000},
                "Longest time (ms) a shared cache takes to fetch a sample it serves with an Age field."),
      {"PELK_SITE_SOURCE", "0",
       [](Settings& s, const std::optional<std::string>& text) { s.SITE_SOURCE = parse_bool_setting(*text); },
       [](const Settings&) { return std::optional<std::string>(); },
       [](const Settings& s) { return std::string(s.SITE_SOURCE ? "1" : "0"); },
       "1, true, True, yes, YES (on); 0, false, False, no, NO (off)",
       "Serves /time in the upstream's form, with this daemon's bound and verdict, for daemons downstream."},
  };
}

// Adding a setting is one row in one of the groups above.
const std::vector<SettingRow>& setting_rows() {
  // Built on the first call; the language makes concurrent first callers wait for that one
  // initialization. Afterwards the table is only read, so the reference can be used freely.
  static const std::vector<SettingRow> rows = [] {
    std::vector<SettingRow> all;
    // The groups are joined in this order, which is also the order of storing, of the range
    // problems and of both listings.
    for (auto group : {upstream_rows, polling_rows, contract_rows, reported_rows, fleet_rows}) {
      for (SettingRow& row : group()) all.push_back(std::move(row));
    }
    return all;
  }();
  return rows;
}

// Each row's own check in table order, then the checks that relate two settings.
std::vector<std::string> range_problems(const Settings& s) {
  // Collects rather than stopping at the first, so that one start of the daemon shows the operator
  // everything to correct.
  std::vector<std::string> problems;
  for (const SettingRow& row : setting_rows()) {
    if (auto why = row.problem(s)) problems.push_back(std::string(row.name) + ": " + *why);
  }
  // Equal limits are allowed. The values compared are those in effect, defaults included: setting
  // only the hard limit to 3600 is refused, as the soft one still stands at 21600, so both have to
  // be lowered together.
  if (s.CONTRACT_HOLDOVER_SOFT_SEC > s.CONTRACT_HOLDOVER_HARD_SEC) {
    problems.push_back("PELK_CONTRACT_HOLDOVER_SOFT_SEC: must not exceed PELK_CONTRACT_HOLDOVER_HARD_SEC (" +
                       format_setting_number(s.CONTRACT_HOLDOVER_SOFT_SEC) + " > " +
                       format_setting_number(s.CONTRACT_HOLDOVER_HARD_SEC) + ")");
  }
  // One file cannot serve as both. The paths are compared as text, and a default counts here too:
  // setting only PELK_CACHE_FILE to "pelk_usage.json" is refused.
  if (s.CACHE_FILE == s.USAGE_FILE) {
    problems.push_back("PELK_USAGE_FILE: must differ from PELK_CACHE_FILE (both are " + s.USAGE_FILE + ")");
  }
  return problems;
}

}  // namespace

// The base class is initialized before the member, so lines.front() is copied for what() before
// lines is moved into problems. An empty list gets a general message, as front() needs an element.
SettingsError::SettingsError(std::vector<std::string> lines)
    : std::runtime_error(lines.empty() ? std::string("invalid settings") : lines.front()), problems(std::move(lines)) {}

// Works from the lookup it is given and touches no environment itself, so the same code serves the
// process's variables and the plain defaults. It returns only a record without problems; otherwise
// it throws after all rows and checks have run.
Settings load_settings(const EnvLookup& lookup) {
  Settings s;
  std::vector<std::string> problems;
  for (const SettingRow& row : setting_rows()) {
    std::optional<std::string> text = lookup(row.name);
    // Only an absent variable gets the default. One set to an empty text keeps it, which is how
    // PELK_SEGMENT_PATH can be emptied to publish no segment, and an empty number is refused.
    if (!text && row.default_text) text = *row.default_text;
    try {
      row.store(s, text);
    } catch (const std::invalid_argument& e) {
      // Only rows that convert their text throw, and the key's row never does, so the
      // text given may be shown.
      std::string problem = std::string(row.name) + ": " + e.what() + " (given: '" + clean_outside_text(text.value_or("")) +
                            "'); accepted: " + row.range;
      // For PELK_BIND_PORT the line thus ends in "accepted: from 1 to 65535, e.g.
      // PELK_BIND_PORT=9095".
      if (row.default_text) problem += ", e.g. " + std::string(row.name) + "=" + *row.default_text;
      problems.push_back(std::move(problem));
      // The default takes its place, so the range checks below do not report it again.
      if (row.default_text) row.store(s, std::string(*row.default_text));
    }
  }
  // A key set to an empty text counts as not present.
  s.API_KEY_PRESENT = s.API_KEY.has_value() && !s.API_KEY->empty();
  // Appended after the conversion problems, so those come first and the first of them becomes the
  // exception's what() text.
  for (std::string& problem : range_problems(s)) problems.push_back(std::move(problem));
  if (!problems.empty()) throw SettingsError(std::move(problems));
  return s;
}

// Copies the public part of each row, without its functions, into a list built once. Settings
// without a fixed default, such as the poll deadline, have an absent default here.
const std::vector<SettingName>& known_settings() {
  static const std::vector<SettingName> names = [] {
    std::vector<SettingName> list;
    for (const SettingRow& row : setting_rows()) {
      list.push_back({row.name, row.default_text ? std::optional<std::string>(*row.default_text) : std::nullopt,
                      row.range, row.meaning});
    }
    return list;
  }();
  return names;
}

// Goes through each row's shown function instead of the fields, so the key appears only as its
// mark and a derived deadline appears as the number in effect.
std::vector<std::pair<std::string, std::string>> effective_settings(const Settings& s) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const SettingRow& row : setting_rows()) values.emplace_back(row.name, row.shown(s));
  return values;
}

Settings load_settings_from_environment() {
  return load_settings([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // The copy gives the record its own text, which stays intact when the environment's bytes are
    // overwritten later.
    return std::string(value);
  });
}

// Hands out a reference to the one record, so an assignment through it changes what every later
// caller reads. The lookup used here finds nothing, which leaves each row its default and the key
// absent.
Settings& settings() {
  // Defaults until main installs the record read from the environment.
  static Settings record = load_settings([](const std::string&) { return std::nullopt; });
  return record;
}

// Call it after load_settings_from_environment, which would find no key afterwards. The record's
// copy of the key is not touched.
void forget_api_key_in_environment() {
  constexpr std::string_view kPrefix = "PELK_API_KEY=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kPrefix)) {
      char* value = *entry + kPrefix.size();
      // Overwritten in place, because unsetenv drops the entry from the list but does not clear
      // its bytes. The length is taken before the first byte is changed, and the loop goes on to
      // the end so that a duplicate entry is wiped too.
      std::fill(value, value + std::strlen(value), '\0');
    }
  }
  unsetenv("PELK_API_KEY");
}

}  // namespace pelkd
