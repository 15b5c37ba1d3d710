#include "pelkd/core/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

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

Settings load_settings(const EnvLookup& lookup) {
  Settings s;
  auto text = [&](const char* variable, const std::string& fallback) {
    return lookup(variable).value_or(fallback);
  };
  auto integer = [&](const char* variable, const std::string& fallback) {
    try {
      return parse_integer_setting(text(variable, fallback));
    } catch (const std::invalid_argument& e) {
      throw SettingsError(std::string(variable) + ": " + e.what());
    }
  };
  auto floating = [&](const char* variable, const std::string& fallback) {
    try {
      return parse_float_setting(text(variable, fallback));
    } catch (const std::invalid_argument& e) {
      throw SettingsError(std::string(variable) + ": " + e.what());
    }
  };

  s.API_URL = text("PELK_API_URL", "https://api.pelk-time.net/time");
  s.API_KEY = lookup("PELK_API_KEY");
  s.CONFIG_FILE = text("PELK_CONFIG_FILE", "/etc/pelk/daemon.env");
  s.CONFIG_PRESENT = text("PELK_CONFIG_PRESENT", "unknown");
  s.API_KEY_PRESENT = s.API_KEY.has_value() && !s.API_KEY->empty();
  s.BIND_HOST = text("PELK_BIND_HOST", "127.0.0.1");
  s.BIND_PORT = integer("PELK_BIND_PORT", "9095");
  s.CACHE_FILE = text("PELK_CACHE_FILE", "pelk_cache.json");
  s.USAGE_FILE = text("PELK_USAGE_FILE", "pelk_usage.json");
  s.ACTIVE_REFRESH_SEC = floating("PELK_ACTIVE_REFRESH_SEC", "30");
  s.IDLE_REFRESH_SEC = floating("PELK_IDLE_REFRESH_SEC", "30");
  s.HOLDOVER_RETRY_SEC = floating("PELK_HOLDOVER_RETRY_SEC", "10");
  s.IDLE_AFTER_SEC = floating("PELK_IDLE_AFTER_SEC", "60");
  s.REQUESTS_LIMIT = integer("PELK_REQUESTS_LIMIT", "100000");
  s.HTTP_TIMEOUT = floating("PELK_HTTP_TIMEOUT", "10");
  s.MAX_SLEW_RATE = floating("PELK_MAX_SLEW_RATE", "0.25");
  s.MIN_SLEW_DELTA_SEC = floating("PELK_MIN_SLEW_DELTA_SEC", "0.25");
  s.CONTRACT_LIVE_VALID_SEC = floating("PELK_CONTRACT_LIVE_VALID_SEC", "45");
  s.CONTRACT_HOLDOVER_SOFT_SEC = floating("PELK_CONTRACT_HOLDOVER_SOFT_SEC", "21600");
  s.CONTRACT_HOLDOVER_HARD_SEC = floating("PELK_CONTRACT_HOLDOVER_HARD_SEC", "259200");
  s.CONTRACT_MAX_API_LATENCY_MS = floating("PELK_CONTRACT_MAX_API_LATENCY_MS", "5000");
  s.CONTRACT_REJOIN_GUARD_SEC = floating("PELK_CONTRACT_REJOIN_GUARD_SEC", "10");
  s.MAX_SAMPLE_SKEW_SEC = floating("PELK_MAX_SAMPLE_SKEW_SEC", "31536000");
  s.DAEMON_VERSION = text("PELK_DAEMON_VERSION", "1.1.3-rc5-oskel-witness-validity-deadband-observability-fix");
  s.CONTRACT_VERSION =
      text("PELK_CONTRACT_VERSION", "1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix");
  s.RC5_POLICY_PROFILE = text("PELK_POLICY_PROFILE", "rc5_oskel_witness_policy_v0_1_derived_from_rc4_72h");
  s.RC5_HOLDOVER_POLICY_VERSION =
      text("PELK_HOLDOVER_POLICY_VERSION", "rc5_oskel_witness_holdover_policy_v0_1_derived_from_rc4_72h");
  s.RC5_OSCILLATOR_CLASS_DECLARED = text("PELK_OSCILLATOR_CLASS_DECLARED", "unspecified_consumer_hardware");
  s.RC5_UNCERTAINTY_MS_BASIS =
      text("PELK_UNCERTAINTY_MS_BASIS", "conservative_model_v1_not_external_metrology_validated");
  s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR = floating("PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "100.0");
  s.STRUCTURED_LOGS = parse_bool_setting(text("PELK_STRUCTURED_LOGS", "1"));
  return s;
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
