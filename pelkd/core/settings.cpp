#include "pelkd/core/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace pelkd {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits starting at pos.
std::size_t digit_run(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
  return n;
}

// A value as the operator would write it back: shortest digits, no exponent.
std::string format_setting_number(double value) {
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

long long parse_integer_setting(const std::string& text) {
  std::string_view body = trimmed(text);
  std::size_t pos = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
  if (digit_run(body, pos) == 0 || pos + digit_run(body, pos) != body.size()) {
    throw std::invalid_argument("not a whole decimal number");
  }
  std::string digits(body);
  errno = 0;
  long long value = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) throw std::invalid_argument("number out of range");
  return value;
}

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
  return std::strtod(number.c_str(), nullptr);
}

bool parse_bool_setting(const std::string& text) {
  return !(text == "0" || text == "false" || text == "False" || text == "no" || text == "NO");
}

namespace {

// One row of the settings table: the variable, its default text (absent: no
// default) and how its text is stored, or why it is refused.
struct SettingRow {
  const char* name;
  std::optional<const char*> default_text;
  std::function<void(Settings&, const std::optional<std::string>&)> store;
};

using TextMember = std::string Settings::*;
using IntegerMember = long long Settings::*;
using FloatMember = double Settings::*;

SettingRow text_row(const char* name, const char* default_text, TextMember member) {
  return {name, default_text, [member](Settings& s, const std::optional<std::string>& text) { s.*member = *text; }};
}

SettingRow integer_row(const char* name, const char* default_text, IntegerMember member) {
  return {name, default_text,
          [member](Settings& s, const std::optional<std::string>& text) { s.*member = parse_integer_setting(*text); }};
}

SettingRow float_row(const char* name, const char* default_text, FloatMember member) {
  return {name, default_text,
          [member](Settings& s, const std::optional<std::string>& text) { s.*member = parse_float_setting(*text); }};
}

// Adding a setting is one row here (and a check below when it has a range).
const std::vector<SettingRow>& setting_rows() {
  static const std::vector<SettingRow> rows = {
      text_row("PELK_API_URL", "https://api.pelk-time.net/time", &Settings::API_URL),
      {"PELK_API_KEY", std::nullopt, [](Settings& s, const std::optional<std::string>& text) { s.API_KEY = text; }},
      text_row("PELK_CONFIG_FILE", "/etc/pelk/daemon.env", &Settings::CONFIG_FILE),
      text_row("PELK_CONFIG_PRESENT", "unknown", &Settings::CONFIG_PRESENT),
      text_row("PELK_BIND_HOST", "127.0.0.1", &Settings::BIND_HOST),
      integer_row("PELK_BIND_PORT", "9095", &Settings::BIND_PORT),
      text_row("PELK_CACHE_FILE", "pelk_cache.json", &Settings::CACHE_FILE),
      text_row("PELK_USAGE_FILE", "pelk_usage.json", &Settings::USAGE_FILE),
      float_row("PELK_ACTIVE_REFRESH_SEC", "30", &Settings::ACTIVE_REFRESH_SEC),
      float_row("PELK_IDLE_REFRESH_SEC", "30", &Settings::IDLE_REFRESH_SEC),
      float_row("PELK_HOLDOVER_RETRY_SEC", "10", &Settings::HOLDOVER_RETRY_SEC),
      float_row("PELK_IDLE_AFTER_SEC", "60", &Settings::IDLE_AFTER_SEC),
      integer_row("PELK_REQUESTS_LIMIT", "100000", &Settings::REQUESTS_LIMIT),
      float_row("PELK_HTTP_TIMEOUT", "10", &Settings::HTTP_TIMEOUT),
      float_row("PELK_MAX_SLEW_RATE", "0.25", &Settings::MAX_SLEW_RATE),
      float_row("PELK_MIN_SLEW_DELTA_SEC", "0.25", &Settings::MIN_SLEW_DELTA_SEC),
      float_row("PELK_CONTRACT_LIVE_VALID_SEC", "45", &Settings::CONTRACT_LIVE_VALID_SEC),
      float_row("PELK_CONTRACT_HOLDOVER_SOFT_SEC", "21600", &Settings::CONTRACT_HOLDOVER_SOFT_SEC),
      float_row("PELK_CONTRACT_HOLDOVER_HARD_SEC", "259200", &Settings::CONTRACT_HOLDOVER_HARD_SEC),
      float_row("PELK_CONTRACT_MAX_API_LATENCY_MS", "5000", &Settings::CONTRACT_MAX_API_LATENCY_MS),
      float_row("PELK_CONTRACT_REJOIN_GUARD_SEC", "10", &Settings::CONTRACT_REJOIN_GUARD_SEC),
      float_row("PELK_MAX_SAMPLE_SKEW_SEC", "31536000", &Settings::MAX_SAMPLE_SKEW_SEC),
      float_row("PELK_DOWNTIME_CLOCK_ALLOWANCE_PPM", "200", &Settings::DOWNTIME_CLOCK_ALLOWANCE_PPM),
      text_row("PELK_DAEMON_VERSION", "1.1.3-rc5-oskel-witness-validity-deadband-observability-fix",
               &Settings::DAEMON_VERSION),
      text_row("PELK_CONTRACT_VERSION", "1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix",
               &Settings::CONTRACT_VERSION),
      text_row("PELK_POLICY_PROFILE", "rc5_oskel_witness_policy_v0_1_derived_from_rc4_72h",
               &Settings::RC5_POLICY_PROFILE),
      text_row("PELK_HOLDOVER_POLICY_VERSION", "rc5_oskel_witness_holdover_policy_v0_1_derived_from_rc4_72h",
               &Settings::RC5_HOLDOVER_POLICY_VERSION),
      text_row("PELK_OSCILLATOR_CLASS_DECLARED", "unspecified_consumer_hardware",
               &Settings::RC5_OSCILLATOR_CLASS_DECLARED),
      text_row("PELK_UNCERTAINTY_MS_BASIS", "conservative_model_v1_not_external_metrology_validated",
               &Settings::RC5_UNCERTAINTY_MS_BASIS),
      float_row("PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "100.0",
                &Settings::RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR),
      {"PELK_STRUCTURED_LOGS", "1",
       [](Settings& s, const std::optional<std::string>& text) { s.STRUCTURED_LOGS = parse_bool_setting(*text); }},
      integer_row("PELK_MAX_CONNECTIONS", "0", &Settings::MAX_CONNECTIONS),
  };
  return rows;
}

// The values that convert but make no sense: a zero or negative interval would
// poll without pause and spend the monthly quota in minutes.
std::vector<std::string> range_problems(const Settings& s) {
  std::vector<std::string> problems;
  auto require = [&problems](bool ok, const char* variable, const std::string& why) {
    if (!ok) problems.push_back(std::string(variable) + ": " + why);
  };
  auto positive = [&require](double value, const char* variable) {
    require(value > 0, variable, "must be greater than 0, not " + format_setting_number(value));
  };
  positive(s.ACTIVE_REFRESH_SEC, "PELK_ACTIVE_REFRESH_SEC");
  positive(s.IDLE_REFRESH_SEC, "PELK_IDLE_REFRESH_SEC");
  positive(s.HOLDOVER_RETRY_SEC, "PELK_HOLDOVER_RETRY_SEC");
  positive(s.IDLE_AFTER_SEC, "PELK_IDLE_AFTER_SEC");
  positive(s.HTTP_TIMEOUT, "PELK_HTTP_TIMEOUT");
  positive(s.MAX_SLEW_RATE, "PELK_MAX_SLEW_RATE");
  positive(s.MAX_SAMPLE_SKEW_SEC, "PELK_MAX_SAMPLE_SKEW_SEC");  // else every sample is refused
  require(s.REQUESTS_LIMIT >= 0, "PELK_REQUESTS_LIMIT",
          "must be 0 or more, not " + std::to_string(s.REQUESTS_LIMIT));
  require(s.MAX_CONNECTIONS >= 0, "PELK_MAX_CONNECTIONS",
          "must be 0 (as many as the descriptor limit allows) or more, not " + std::to_string(s.MAX_CONNECTIONS));
  require(s.DOWNTIME_CLOCK_ALLOWANCE_PPM >= 0, "PELK_DOWNTIME_CLOCK_ALLOWANCE_PPM",
          "must be 0 or more, not " + format_setting_number(s.DOWNTIME_CLOCK_ALLOWANCE_PPM));
  require(s.MIN_SLEW_DELTA_SEC >= 0, "PELK_MIN_SLEW_DELTA_SEC",
          "must be 0 or more, not " + format_setting_number(s.MIN_SLEW_DELTA_SEC));
  require(s.CONTRACT_HOLDOVER_SOFT_SEC <= s.CONTRACT_HOLDOVER_HARD_SEC, "PELK_CONTRACT_HOLDOVER_SOFT_SEC",
          "must not exceed PELK_CONTRACT_HOLDOVER_HARD_SEC (" + format_setting_number(s.CONTRACT_HOLDOVER_SOFT_SEC) +
              " > " + format_setting_number(s.CONTRACT_HOLDOVER_HARD_SEC) + ")");
  require(s.BIND_PORT >= 1 && s.BIND_PORT <= 65535, "PELK_BIND_PORT",
          "must be a port from 1 to 65535, not " + std::to_string(s.BIND_PORT));
  return problems;
}

}  // namespace

SettingsError::SettingsError(std::vector<std::string> lines)
    : std::runtime_error(lines.empty() ? std::string("invalid settings") : lines.front()), problems(std::move(lines)) {}

Settings load_settings(const EnvLookup& lookup) {
  Settings s;
  std::vector<std::string> problems;
  for (const SettingRow& row : setting_rows()) {
    std::optional<std::string> text = lookup(row.name);
    if (!text && row.default_text) text = *row.default_text;
    try {
      row.store(s, text);
    } catch (const std::invalid_argument& e) {
      problems.push_back(std::string(row.name) + ": " + e.what());
      // The default takes its place, so the range checks below do not report it again.
      if (row.default_text) row.store(s, std::string(*row.default_text));
    }
  }
  s.API_KEY_PRESENT = s.API_KEY.has_value() && !s.API_KEY->empty();
  for (std::string& problem : range_problems(s)) problems.push_back(std::move(problem));
  if (!problems.empty()) throw SettingsError(std::move(problems));
  return s;
}

const std::vector<SettingName>& known_settings() {
  static const std::vector<SettingName> names = [] {
    std::vector<SettingName> list;
    for (const SettingRow& row : setting_rows()) {
      list.push_back({row.name, row.default_text ? std::optional<std::string>(*row.default_text) : std::nullopt});
    }
    return list;
  }();
  return names;
}

Settings load_settings_from_environment() {
  return load_settings([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Settings& settings() {
  // Defaults until main installs the record read from the environment.
  static Settings record = load_settings([](const std::string&) { return std::nullopt; });
  return record;
}

}  // namespace pelkd
