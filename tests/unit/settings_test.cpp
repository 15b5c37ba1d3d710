/*
 * Pins down how text from named variables becomes typed settings: first the three scalar parsers
 * on their own, then load_settings as a whole, with its defaults, read order, ranges and error
 * reports. Most load tests go through load_from, which wraps a map in the lookup callback that
 * load_settings takes, so a test states its input in full. Refusals come in two forms: a parser
 * throws std::invalid_argument for one text, while load_settings gathers its complaints into one
 * SettingsError whose problems start with the variable's name. Two tests pass a recording callback
 * instead, to hold the lookups against a written list and against known_settings.
 */
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/core/settings.hpp"

namespace pelkd {
namespace {

using Environment = std::map<std::string, std::string>;

// Settings read from exactly these variables; every other one is absent.
Settings load_from(const Environment& env) {
  // The callback holds env by reference. That works because the map lives until load_settings
  // returns, even when the caller passes a braced temporary.
  return load_settings([&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Absent and empty are different answers: a missing name gives nullopt and leaves the default
    // in place, while a name mapped to "" is handed on as a set, empty text.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The accepted form is optional white space around at most one sign and decimal digits. A fraction
// or exponent is refused even if its value is whole, so 9095.0 does not pass for 9095, and leading
// zeros do not switch to octal: 007 gives 7.
TEST(IntegerSetting, WholeDecimalNumbersOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<long long> value;  // absent: refused
  };
  // The twenty-digit row lies above 9223372036854775807, the largest signed 64-bit number. A
  // converter that saturates, as strtoll does, would return that maximum, so its range error has
  // to be checked as well as its end position.
  for (const Case& c : std::vector<Case>{{"plain", "9095", 9095},
                                         {"zero", "0", 0},
                                         {"plus sign", "+7", 7},
                                         {"minus sign", "-3", -3},
                                         {"white space around", " \t42\n ", 42},
                                         {"leading zeros", "007", 7},
                                         {"fraction", "9095.0", std::nullopt},
                                         {"exponent", "1e3", std::nullopt},
                                         {"empty", "", std::nullopt},
                                         {"only white space", "   ", std::nullopt},
                                         {"sign alone", "-", std::nullopt},
                                         {"letters", "abc", std::nullopt},
                                         {"hexadecimal", "0x10", std::nullopt},
                                         {"space inside", "12 34", std::nullopt},
                                         {"two signs", "+-1", std::nullopt},
                                         {"beyond 64 bits, not clamped", "99999999999999999999", std::nullopt}}) {
    // The optional selects the assertion, which lets accepted and refused texts share one table.
    if (c.value) {
      EXPECT_EQ(parse_integer_setting(c.text), *c.value) << c.name;
    } else {
      EXPECT_THROW(parse_integer_setting(c.text), std::invalid_argument) << c.name;
    }
  }
}

// Unlike the integer form, this one takes a fraction and an exponent with e or E and either sign.
// The text must be used up completely: 30s is refused rather than read as 30, and 1,5 rather than
// as 1. The hexadecimal row matters because strtod alone would read 0x10 as 16.
TEST(FloatSetting, DecimalNotationWithOptionalExponent) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> value;  // absent: refused
  };
  for (const Case& c : std::vector<Case>{{"whole number", "30", 30.0},
                                         {"fraction", "0.25", 0.25},
                                         {"exponent", "2.5e1", 25.0},
                                         {"negative exponent", "5E-6", 5e-06},
                                         {"signed exponent", "1e+2", 100.0},
                                         {"white space around", " 30 ", 30.0},
                                         {"negative", "-1.5", -1.5},
                                         {"zero", "0", 0.0},
                                         {"letters", "abc", std::nullopt},
                                         {"empty", "", std::nullopt},
                                         {"only white space", " ", std::nullopt},
                                         {"exponent without digits", "1e", std::nullopt},
                                         {"point alone", ".", std::nullopt},
                                         {"comma as decimal mark", "1,5", std::nullopt},
                                         {"unit behind", "30s", std::nullopt},
                                         {"hexadecimal", "0x10", std::nullopt}}) {
    if (c.value) {
      // There is no tolerance: the parser must return the very double that the literal in the
      // table denotes, so "5E-6" has to convert to the same value as 5e-06.
      EXPECT_EQ(parse_float_setting(c.text), *c.value) << c.name;
    } else {
      EXPECT_THROW(parse_float_setting(c.text), std::invalid_argument) << c.name;
    }
  }
}

// Words are matched by exact spelling, without case folding or trimming: False and NO pass, FALSE
// and No do not, and one blank on either side is enough for a refusal. The numeric parsers differ
// here, since they ignore surrounding white space.
TEST(BooleanSetting, FiveWordsEachWayAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<bool> value;  // absent: refused
  };
  for (const Case& c : std::vector<Case>{{"0", false},
                                         {"false", false},
                                         {"False", false},
                                         {"no", false},
                                         {"NO", false},
                                         {"1", true},
                                         {"true", true},
                                         {"True", true},
                                         {"yes", true},
                                         {"YES", true},
                                         {"FALSE", std::nullopt},
                                         {"No", std::nullopt},
                                         {"off", std::nullopt},
                                         {"maybe", std::nullopt},
                                         {"", std::nullopt},
                                         {" 0", std::nullopt},
                                         {"no ", std::nullopt}}) {
    if (c.value) {
      // The quotes in the message keep a leading or trailing blank visible when a row fails.
      EXPECT_EQ(parse_bool_setting(c.text), *c.value) << '"' << c.text << '"';
    } else {
      EXPECT_THROW(parse_bool_setting(c.text), std::invalid_argument) << '"' << c.text << '"';
    }
  }
}

// With nothing set, the load must succeed on defaults alone. The values also fit the limits tested
// further down, for example soft holdover 21600 against hard holdover 259200. A changed default
// has to be changed here too.
TEST(LoadSettings, DefaultsWithEmptyEnvironment) {
  Settings s = load_from({});
  EXPECT_EQ(s.API_URL.rfind("https://", 0), 0u) << s.API_URL;
  EXPECT_TRUE(s.API_URL.size() > 5 && s.API_URL.ends_with("/time")) << s.API_URL;
  EXPECT_FALSE(s.API_KEY.has_value());
  EXPECT_EQ(s.CONFIG_FILE, "/etc/pelk/daemon.env");
  // CONFIG_PRESENT keeps the raw text and config_present() interprets it, so "unknown" is reported
  // as it stands but counts as not present.
  EXPECT_EQ(s.CONFIG_PRESENT, "unknown");
  EXPECT_FALSE(s.config_present());
  // API_KEY_PRESENT has no variable of its own. It follows from API_KEY and is false for an absent
  // key as well as for an empty one.
  EXPECT_FALSE(s.API_KEY_PRESENT);
  EXPECT_EQ(s.BIND_HOST, "127.0.0.1");
  EXPECT_EQ(s.BIND_PORT, 9095);
  // The two file defaults have to differ, because a load in which both settings name the same file
  // is refused under PELK_USAGE_FILE.
  EXPECT_EQ(s.CACHE_FILE, "pelk_cache.json");
  EXPECT_EQ(s.USAGE_FILE, "pelk_usage.json");
  EXPECT_EQ(s.ACTIVE_REFRESH_SEC, 30.0);
  EXPECT_EQ(s.IDLE_REFRESH_SEC, 30.0);
  EXPECT_EQ(s.HOLDOVER_RETRY_SEC, 10.0);
  EXPECT_EQ(s.IDLE_AFTER_SEC, 60.0);
  EXPECT_EQ(s.REQUESTS_LIMIT, 100000);
  EXPECT_EQ(s.HTTP_TIMEOUT, 10.0);
  EXPECT_EQ(s.MAX_SLEW_RATE, 0.25);
  EXPECT_EQ(s.MIN_SLEW_DELTA_SEC, 0.25);
  EXPECT_EQ(s.CONTRACT_LIVE_VALID_SEC, 45.0);
  EXPECT_EQ(s.CONTRACT_HOLDOVER_SOFT_SEC, 21600.0);
  EXPECT_EQ(s.CONTRACT_HOLDOVER_HARD_SEC, 259200.0);
  EXPECT_EQ(s.CONTRACT_MAX_API_LATENCY_MS, 5000.0);
  EXPECT_EQ(s.CONTRACT_REJOIN_GUARD_SEC, 10.0);
  EXPECT_EQ(s.MAX_SAMPLE_SKEW_SEC, 31536000.0);
  EXPECT_EQ(s.DAEMON_VERSION, "1.1.3-rc5-oskel-witness-validity-deadband-observability-fix");
  EXPECT_EQ(s.CONTRACT_VERSION, "1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix");
  EXPECT_EQ(s.RC5_POLICY_PROFILE, "rc5_oskel_witness_policy_v0_1_derived_from_rc4_72h");
  EXPECT_EQ(s.RC5_HOLDOVER_POLICY_VERSION, "rc5_oskel_witness_holdover_policy_v0_1_derived_from_rc4_72h");
  EXPECT_EQ(s.RC5_OSCILLATOR_CLASS_DECLARED, "unspecified_consumer_hardware");
  EXPECT_EQ(s.RC5_UNCERTAINTY_MS_BASIS, "conservative_model_v1_not_external_metrology_validated");
  EXPECT_EQ(s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR, 100.0);
  EXPECT_TRUE(s.STRUCTURED_LOGS);
  EXPECT_EQ(s.MAX_CONNECTIONS, 0);
  EXPECT_EQ(s.IO_THREADS, 0);
  EXPECT_EQ(s.KEEPALIVE_TIMEOUT_SEC, 30.0);
  EXPECT_EQ(s.REQUEST_HEAD_TIMEOUT_SEC, 10.0);
  EXPECT_EQ(s.REQUEST_BODY_TIMEOUT_SEC, 10.0);
  EXPECT_EQ(s.REQUEST_BODY_MIN_BYTES_PER_SEC, 1024.0);
  EXPECT_EQ(s.SEGMENT_PATH, "/run/pelkd/contract");
  EXPECT_EQ(s.MAX_RETRY_AFTER_SEC, 3600.0);
}

TEST(LoadSettings, PollDeadlineDefaultsToThreeTimeLimitsAndMustBePositive) {
  EXPECT_EQ(load_from({{"PELK_HTTP_TIMEOUT", "2.5"}}).POLL_DEADLINE_SEC, 7.5);
  EXPECT_EQ(load_from({{"PELK_HTTP_TIMEOUT", "2.5"}, {"PELK_POLL_DEADLINE_SEC", "1"}}).POLL_DEADLINE_SEC, 1.0);
  // "0" and "-1" convert but are not positive, while "" and "soon" do not convert at all. Both
  // routes must end in one problem with the same prefix.
  for (const char* refused : {"0", "-1", "", "soon"}) {
    try {
      load_from({{"PELK_POLL_DEADLINE_SEC", refused}});
      // Getting here means that the text was accepted. The failure is recorded without leaving the
      // loop, so the remaining texts are still tried.
      ADD_FAILURE() << refused;
    } catch (const SettingsError& e) {
      // An ASSERT, because the next line indexes problems[0], which is undefined on an empty list.
      ASSERT_EQ(e.problems.size(), 1u) << refused;
      EXPECT_TRUE(e.problems[0].starts_with("PELK_POLL_DEADLINE_SEC: ")) << e.problems[0];
    }
  }
}

// The callback answers "absent" to each name and notes it, so the list holds the exact sequence of
// lookups. A name read twice, left out or moved breaks the comparison. The order counts beyond
// this test, since problems are reported in it. A new setting needs its name here at the position
// where it is read.
TEST(LoadSettings, ReadsEachVariableOnceInTableOrder) {
  std::vector<std::string> asked;
  load_settings([&asked](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return std::nullopt;
  });
  // Variable and field names do not match throughout: PELK_POLICY_PROFILE and the related texts
  // after it fill fields that start with RC5_.
  const std::vector<std::string> expected = {
      "PELK_API_URL", "PELK_API_KEY", "PELK_CONFIG_FILE", "PELK_CONFIG_PRESENT", "PELK_BIND_HOST",
      "PELK_BIND_PORT", "PELK_CACHE_FILE", "PELK_USAGE_FILE", "PELK_ACTIVE_REFRESH_SEC",
      "PELK_IDLE_REFRESH_SEC", "PELK_HOLDOVER_RETRY_SEC", "PELK_IDLE_AFTER_SEC", "PELK_REQUESTS_LIMIT",
      "PELK_HTTP_TIMEOUT", "PELK_POLL_DEADLINE_SEC", "PELK_MAX_SLEW_RATE", "PELK_MIN_SLEW_DELTA_SEC", "PELK_CONTRACT_LIVE_VALID_SEC",
      "PELK_CONTRACT_HOLDOVER_SOFT_SEC", "PELK_CONTRACT_HOLDOVER_HARD_SEC", "PELK_CONTRACT_MAX_API_LATENCY_MS",
      "PELK_CONTRACT_REJOIN_GUARD_SEC", "PELK_MAX_SAMPLE_SKEW_SEC", "PELK_DAEMON_VERSION", "PELK_CONTRACT_VERSION", "PELK_POLICY_PROFILE",
      "PELK_HOLDOVER_POLICY_VERSION", "PELK_OSCILLATOR_CLASS_DECLARED", "PELK_UNCERTAINTY_MS_BASIS",
      "PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "PELK_STRUCTURED_LOGS", "PELK_LOG_CONTRACTS",
      "PELK_MAX_CONNECTIONS", "PELK_IO_THREADS",
      "PELK_KEEPALIVE_TIMEOUT_SEC", "PELK_REQUEST_HEAD_TIMEOUT_SEC", "PELK_REQUEST_BODY_TIMEOUT_SEC",
      "PELK_REQUEST_BODY_MIN_BYTES_PER_SEC", "PELK_FETCH_HELPER", "PELK_SEGMENT_PATH", "PELK_MAX_RETRY_AFTER_SEC",
      "PELK_DOWNTIME_CLOCK_ALLOWANCE_PPM", "PELK_CORRECTION_MIN_SAMPLES", "PELK_CORRECTION_MIN_SPAN_SEC",
      "PELK_FINE_AGE_HEADER", "PELK_CACHE_FETCH_ALLOWANCE_MS", "PELK_SITE_SOURCE"};
  EXPECT_EQ(asked, expected);
}

// Catches variables wired to the wrong field. Within each compared group the values are distinct,
// so a mix-up shows by position: with active and idle refresh swapped, the numbers would begin 2,
// 1. The values must also pass validation together, so soft holdover 10 stays below hard 11 and
// the two file names differ.
TEST(LoadSettings, EachVariableFeedsItsOwnSetting) {
  Settings s = load_from({{"PELK_API_URL", "https://example.test/time"},
                          {"PELK_API_KEY", "k-123"},
                          {"PELK_CONFIG_FILE", "/tmp/d.env"},
                          {"PELK_CONFIG_PRESENT", "1"},
                          {"PELK_BIND_HOST", "0.0.0.0"},
                          {"PELK_BIND_PORT", "8001"},
                          {"PELK_CACHE_FILE", "c.json"},
                          {"PELK_USAGE_FILE", "u.json"},
                          {"PELK_ACTIVE_REFRESH_SEC", "1"},
                          {"PELK_IDLE_REFRESH_SEC", "2"},
                          {"PELK_HOLDOVER_RETRY_SEC", "3"},
                          {"PELK_IDLE_AFTER_SEC", "4"},
                          {"PELK_REQUESTS_LIMIT", "5"},
                          {"PELK_HTTP_TIMEOUT", "6"},
                          {"PELK_MAX_SLEW_RATE", "7"},
                          {"PELK_MIN_SLEW_DELTA_SEC", "8"},
                          {"PELK_CONTRACT_LIVE_VALID_SEC", "9"},
                          {"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "10"},
                          {"PELK_CONTRACT_HOLDOVER_HARD_SEC", "11"},
                          {"PELK_CONTRACT_MAX_API_LATENCY_MS", "12"},
                          {"PELK_CONTRACT_REJOIN_GUARD_SEC", "13"},
                          {"PELK_MAX_SAMPLE_SKEW_SEC", "15"},
                          {"PELK_DAEMON_VERSION", "dv"},
                          {"PELK_CONTRACT_VERSION", "cv"},
                          {"PELK_POLICY_PROFILE", "pp"},
                          {"PELK_HOLDOVER_POLICY_VERSION", "hp"},
                          {"PELK_OSCILLATOR_CLASS_DECLARED", "oc"},
                          {"PELK_UNCERTAINTY_MS_BASIS", "ub"},
                          {"PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "14"},
                          {"PELK_STRUCTURED_LOGS", "no"},
                          {"PELK_MAX_CONNECTIONS", "15"},
                          {"PELK_IO_THREADS", "3"},
                          {"PELK_KEEPALIVE_TIMEOUT_SEC", "16"},
                          {"PELK_REQUEST_HEAD_TIMEOUT_SEC", "17"},
                          {"PELK_REQUEST_BODY_TIMEOUT_SEC", "18"},
                          {"PELK_REQUEST_BODY_MIN_BYTES_PER_SEC", "19"}});
  EXPECT_EQ(s.API_URL, "https://example.test/time");
  EXPECT_EQ(s.API_KEY, "k-123");
  EXPECT_TRUE(s.API_KEY_PRESENT);
  EXPECT_EQ(s.CONFIG_FILE, "/tmp/d.env");
  EXPECT_TRUE(s.config_present());
  EXPECT_EQ(s.BIND_HOST, "0.0.0.0");
  EXPECT_EQ(s.BIND_PORT, 8001);
  EXPECT_EQ(s.CACHE_FILE, "c.json");
  EXPECT_EQ(s.USAGE_FILE, "u.json");
  // The vector follows the numbering of the values, not the read order: the growth rate with 14
  // stands before the sample skew with 15, although the skew is looked up earlier. The cast is
  // needed for the integer REQUESTS_LIMIT, since a braced list does not allow a non-constant
  // integer to narrow to double.
  const std::vector<double> numbers = {s.ACTIVE_REFRESH_SEC,
                                       s.IDLE_REFRESH_SEC,
                                       s.HOLDOVER_RETRY_SEC,
                                       s.IDLE_AFTER_SEC,
                                       static_cast<double>(s.REQUESTS_LIMIT),
                                       s.HTTP_TIMEOUT,
                                       s.MAX_SLEW_RATE,
                                       s.MIN_SLEW_DELTA_SEC,
                                       s.CONTRACT_LIVE_VALID_SEC,
                                       s.CONTRACT_HOLDOVER_SOFT_SEC,
                                       s.CONTRACT_HOLDOVER_HARD_SEC,
                                       s.CONTRACT_MAX_API_LATENCY_MS,
                                       s.CONTRACT_REJOIN_GUARD_SEC,
                                       s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR,
                                       s.MAX_SAMPLE_SKEW_SEC};
  // Without the parentheses around the vector, the preprocessor would split the macro's argument
  // at the commas inside the braces.
  EXPECT_EQ(numbers, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(s.DAEMON_VERSION, "dv");
  EXPECT_EQ(s.CONTRACT_VERSION, "cv");
  EXPECT_EQ(s.RC5_POLICY_PROFILE, "pp");
  EXPECT_EQ(s.RC5_HOLDOVER_POLICY_VERSION, "hp");
  EXPECT_EQ(s.RC5_OSCILLATOR_CLASS_DECLARED, "oc");
  EXPECT_EQ(s.RC5_UNCERTAINTY_MS_BASIS, "ub");
  // Only a false proves anything here. The default is true, so a "yes" would pass even if the
  // variable were ignored.
  EXPECT_FALSE(s.STRUCTURED_LOGS);
  EXPECT_EQ(s.MAX_CONNECTIONS, 15);
  EXPECT_EQ(s.IO_THREADS, 3);
  // A second group for the four listener limits. Its values 16 to 19 differ from the defaults 30,
  // 10, 10 and 1024, so a variable that is not read shows up.
  const std::vector<double> listener_limits = {s.KEEPALIVE_TIMEOUT_SEC, s.REQUEST_HEAD_TIMEOUT_SEC,
                                               s.REQUEST_BODY_TIMEOUT_SEC, s.REQUEST_BODY_MIN_BYTES_PER_SEC};
  EXPECT_EQ(listener_limits, (std::vector<double>{16, 17, 18, 19}));
}

// A variable that is set to unusable text must stop the load instead of quietly leaving the
// default in place. what() carries the first problem, and since a row sets just one variable, the
// name found there belongs to the faulty text.
TEST(LoadSettings, NumericTextThatDoesNotConvertRefusesAndNamesTheVariable) {
  struct Case {
    const char* variable;
    const char* text;
  };
  // Integer variables refuse texts that a float variable would take, such as 9095.0 and 9e3 for
  // the port. Suffixes are not read as units: 100k, 1m and 1y fail rather than being scaled or
  // cut.
  for (const Case& c : std::vector<Case>{{"PELK_BIND_PORT", "9095.0"},
                                         {"PELK_BIND_PORT", ""},
                                         {"PELK_BIND_PORT", "9e3"},
                                         {"PELK_REQUESTS_LIMIT", "100k"},
                                         {"PELK_ACTIVE_REFRESH_SEC", ""},
                                         {"PELK_IDLE_REFRESH_SEC", "abc"},
                                         {"PELK_HOLDOVER_RETRY_SEC", "ten"},
                                         {"PELK_IDLE_AFTER_SEC", "1m"},
                                         {"PELK_HTTP_TIMEOUT", "abc"},
                                         {"PELK_MAX_SLEW_RATE", "x"},
                                         {"PELK_MIN_SLEW_DELTA_SEC", "x"},
                                         {"PELK_CONTRACT_LIVE_VALID_SEC", "x"},
                                         {"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "x"},
                                         {"PELK_CONTRACT_HOLDOVER_HARD_SEC", "x"},
                                         {"PELK_CONTRACT_MAX_API_LATENCY_MS", "x"},
                                         {"PELK_CONTRACT_REJOIN_GUARD_SEC", "x"},
                                         {"PELK_MAX_SAMPLE_SKEW_SEC", "1y"},
                                         {"PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "x"}}) {
    try {
      load_from({{c.variable, c.text}});
      ADD_FAILURE() << c.variable << "=\"" << c.text << "\" was accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.variable), std::string::npos) << e.what();
    }
  }
}

// Many rows probe a limit from both sides. PELK_HTTP_TIMEOUT passes at 0.001 and 600 and fails at
// 0.0001 and 600.5, so both ends belong to the range. Moving a limit means moving these rows and
// the range texts quoted in EveryProblemIsReportedOnceInTableOrder.
TEST(LoadSettings, ValuesOutOfRangeRefuseAndNameTheVariable) {
  // Besides numbers, the table covers rules for text. The URL scheme is compared without regard to
  // case, its port must be numeric and not 0, and a user part or a bracketed IPv6 host is
  // accepted. A key may not contain a line break, and the log switch follows the exact words of
  // the boolean parser.
  struct Case {
    const char* name;
    // A whole map, because some rules relate two variables: soft holdover 100 with hard 99 is
    // refused, 100 with 100 is accepted.
    Environment env;
    // Where two settings clash, this is the one that gets the blame: the soft limit rather than
    // the hard one, and the usage file rather than the cache file. The latter row sets only the
    // usage file, so it collides with the cache file's default.
    const char* variable;  // nullptr: accepted
  };
  // Huge numbers fail in different ways. 1e308 is a finite double, but times 1000 it would pass
  // the largest one, about 1.8e308; 1e400 has no finite double to begin with. The request limit
  // 10000000000000000 fits 64 bits yet exceeds 2^53 = 9007199254740992, above which a double can
  // no longer hold each integer.
  for (const Case& c : std::vector<Case>{
           {"zero poll interval", {{"PELK_ACTIVE_REFRESH_SEC", "0"}}, "PELK_ACTIVE_REFRESH_SEC"},
           {"negative idle poll interval", {{"PELK_IDLE_REFRESH_SEC", "-5"}}, "PELK_IDLE_REFRESH_SEC"},
           {"zero retry interval", {{"PELK_HOLDOVER_RETRY_SEC", "0.0"}}, "PELK_HOLDOVER_RETRY_SEC"},
           {"zero idle-after", {{"PELK_IDLE_AFTER_SEC", "0"}}, "PELK_IDLE_AFTER_SEC"},
           {"zero time limit", {{"PELK_HTTP_TIMEOUT", "0"}}, "PELK_HTTP_TIMEOUT"},
           {"negative request limit", {{"PELK_REQUESTS_LIMIT", "-1"}}, "PELK_REQUESTS_LIMIT"},
           {"zero request limit is a quota of nothing", {{"PELK_REQUESTS_LIMIT", "0"}}, nullptr},
           {"zero slew rate", {{"PELK_MAX_SLEW_RATE", "0"}}, "PELK_MAX_SLEW_RATE"},
           {"zero sample skew refuses every sample", {{"PELK_MAX_SAMPLE_SKEW_SEC", "0"}}, "PELK_MAX_SAMPLE_SKEW_SEC"},
           {"negative deadband", {{"PELK_MIN_SLEW_DELTA_SEC", "-0.1"}}, "PELK_MIN_SLEW_DELTA_SEC"},
           {"zero deadband corrects everything", {{"PELK_MIN_SLEW_DELTA_SEC", "0"}}, nullptr},
           {"soft limit above hard",
            {{"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "100"}, {"PELK_CONTRACT_HOLDOVER_HARD_SEC", "99"}},
            "PELK_CONTRACT_HOLDOVER_SOFT_SEC"},
           {"soft limit equal to hard",
            {{"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "100"}, {"PELK_CONTRACT_HOLDOVER_HARD_SEC", "100"}},
            nullptr},
           {"port zero", {{"PELK_BIND_PORT", "0"}}, "PELK_BIND_PORT"},
           {"port above 65535", {{"PELK_BIND_PORT", "65536"}}, "PELK_BIND_PORT"},
           {"negative port", {{"PELK_BIND_PORT", "-80"}}, "PELK_BIND_PORT"},
           {"lowest and highest port", {{"PELK_BIND_PORT", "65535"}}, nullptr},
           {"port 1", {{"PELK_BIND_PORT", "1"}}, nullptr},
           {"negative connection cap", {{"PELK_MAX_CONNECTIONS", "-1"}}, "PELK_MAX_CONNECTIONS"},
           {"zero keep-alive wait", {{"PELK_KEEPALIVE_TIMEOUT_SEC", "0"}}, "PELK_KEEPALIVE_TIMEOUT_SEC"},
           {"zero head deadline", {{"PELK_REQUEST_HEAD_TIMEOUT_SEC", "0"}}, "PELK_REQUEST_HEAD_TIMEOUT_SEC"},
           {"negative body deadline", {{"PELK_REQUEST_BODY_TIMEOUT_SEC", "-1"}}, "PELK_REQUEST_BODY_TIMEOUT_SEC"},
           {"zero body rate", {{"PELK_REQUEST_BODY_MIN_BYTES_PER_SEC", "0"}}, "PELK_REQUEST_BODY_MIN_BYTES_PER_SEC"},
           {"fractional listener deadlines", {{"PELK_REQUEST_HEAD_TIMEOUT_SEC", "0.5"}, {"PELK_KEEPALIVE_TIMEOUT_SEC", "0.25"}}, nullptr},
           // Numbers: finite, within their documented range.
           {"time limit that overflows milliseconds", {{"PELK_HTTP_TIMEOUT", "1e308"}}, "PELK_HTTP_TIMEOUT"},
           {"time limit below a millisecond", {{"PELK_HTTP_TIMEOUT", "0.0001"}}, "PELK_HTTP_TIMEOUT"},
           {"time limit of a millisecond", {{"PELK_HTTP_TIMEOUT", "0.001"}}, nullptr},
           {"time limit of ten minutes", {{"PELK_HTTP_TIMEOUT", "600"}}, nullptr},
           {"time limit over ten minutes", {{"PELK_HTTP_TIMEOUT", "600.5"}}, "PELK_HTTP_TIMEOUT"},
           {"infinite number", {{"PELK_IDLE_AFTER_SEC", "1e400"}}, "PELK_IDLE_AFTER_SEC"},
           {"poll interval below the floor", {{"PELK_ACTIVE_REFRESH_SEC", "0.0000001"}}, "PELK_ACTIVE_REFRESH_SEC"},
           {"poll interval at the floor", {{"PELK_IDLE_REFRESH_SEC", "0.05"}}, nullptr},
           {"retry interval below the floor", {{"PELK_HOLDOVER_RETRY_SEC", "0.049"}}, "PELK_HOLDOVER_RETRY_SEC"},
           {"negative uncertainty growth", {{"PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "-1e9"}},
            "PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR"},
           {"negative soft holdover", {{"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "-1"}}, "PELK_CONTRACT_HOLDOVER_SOFT_SEC"},
           {"negative live validity", {{"PELK_CONTRACT_LIVE_VALID_SEC", "-45"}}, "PELK_CONTRACT_LIVE_VALID_SEC"},
           {"zero latency limit", {{"PELK_CONTRACT_MAX_API_LATENCY_MS", "0"}}, "PELK_CONTRACT_MAX_API_LATENCY_MS"},
           {"negative rejoin guard", {{"PELK_CONTRACT_REJOIN_GUARD_SEC", "-10"}}, "PELK_CONTRACT_REJOIN_GUARD_SEC"},
           {"request limit above 2^53", {{"PELK_REQUESTS_LIMIT", "10000000000000000"}}, "PELK_REQUESTS_LIMIT"},
           // The upstream URL: https, one host, no spaces.
           {"plain http", {{"PELK_API_URL", "http://x/time"}}, "PELK_API_URL"},
           {"ftp", {{"PELK_API_URL", "ftp://x/y"}}, "PELK_API_URL"},
           {"not a URL", {{"PELK_API_URL", "notaurl"}}, "PELK_API_URL"},
           {"empty URL", {{"PELK_API_URL", ""}}, "PELK_API_URL"},
           {"URL with a space", {{"PELK_API_URL", "https://x/a time"}}, "PELK_API_URL"},
           {"URL without a host", {{"PELK_API_URL", "https:///time"}}, "PELK_API_URL"},
           {"URL with port 0", {{"PELK_API_URL", "https://x:0/time"}}, "PELK_API_URL"},
           {"URL with a named port", {{"PELK_API_URL", "https://x:https/time"}}, "PELK_API_URL"},
           {"URL with a bad host", {{"PELK_API_URL", "https://a\"b/time"}}, "PELK_API_URL"},
           {"upper-case scheme, port, IPv6 host", {{"PELK_API_URL", "HTTPS://[::1]:8443/time?x=1"}}, nullptr},
           {"user and port", {{"PELK_API_URL", "https://u@127.0.0.1:1/time"}}, nullptr},
           // Everything else a start would refuse.
           {"listen address with a space", {{"PELK_BIND_HOST", "not a host"}}, "PELK_BIND_HOST"},
           {"log switch neither on nor off", {{"PELK_STRUCTURED_LOGS", "maybe"}}, "PELK_STRUCTURED_LOGS"},
           {"empty log switch", {{"PELK_STRUCTURED_LOGS", ""}}, "PELK_STRUCTURED_LOGS"},
           {"key with a line feed", {{"PELK_API_KEY", "k\r\nx-other: 1"}}, "PELK_API_KEY"},
           {"cache and usage in one file", {{"PELK_USAGE_FILE", "pelk_cache.json"}}, "PELK_USAGE_FILE"},
       }) {
    try {
      load_from(c.env);
      // Only rows without a variable may get this far. For the others the load should have thrown,
      // and the comparison with nullptr fails the row while the loop goes on.
      EXPECT_EQ(c.variable, nullptr) << c.name << ": accepted";
    } catch (const SettingsError& e) {
      // Stops the test if a row that should load was refused. Going on would build a std::string
      // from a null pointer below.
      ASSERT_NE(c.variable, nullptr) << c.name << ": refused: " << e.what();
      // One problem only, even where the bad value feeds another setting: a PELK_HTTP_TIMEOUT of 0
      // would also make the derived poll deadline 0, and that must not be reported as a second
      // fault.
      ASSERT_EQ(e.problems.size(), 1u) << c.name;
      // The name must stand at the start and be followed by a colon and a blank, so a problem
      // filed under another variable that merely mentions this one does not count.
      EXPECT_EQ(e.problems[0].rfind(std::string(c.variable) + ": ", 0), 0u) << e.problems[0];
    }
  }
}

// Five faults go into one load, which must collect them instead of stopping at the first. The soft
// holdover of 5e6 is within its own range and breaks only the rule against the hard limit, so it
// comes from the last group of checks.
TEST(LoadSettings, EveryProblemIsReportedOnceInTableOrder) {
  try {
    // PELK_BIND_PORT is read before PELK_ACTIVE_REFRESH_SEC, yet it comes third in the report:
    // 70000 converts, so only the later range checks object to it.
    load_from({{"PELK_BIND_PORT", "70000"},
               {"PELK_ACTIVE_REFRESH_SEC", "abc"},
               {"PELK_IDLE_REFRESH_SEC", "-1"},
               {"PELK_HTTP_TIMEOUT", ""},
               {"PELK_CONTRACT_HOLDOVER_SOFT_SEC", "5e6"}});
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    // Conversions first, in table order, then the range checks in table order,
    // then those that relate two settings; a value that does not convert keeps its
    // default and is not reported again.
    ASSERT_EQ(e.problems.size(), 5u);
    // A conversion message quotes the text as given, names the accepted range and closes with an
    // example line whose number equals the default: 30 here, 10 for the timeout.
    EXPECT_EQ(e.problems[0],
              "PELK_ACTIVE_REFRESH_SEC: not a decimal number (given: 'abc'); accepted: from 0.05 to 2678400, "
              "e.g. PELK_ACTIVE_REFRESH_SEC=30");
    EXPECT_EQ(e.problems[1],
              "PELK_HTTP_TIMEOUT: not a decimal number (given: ''); accepted: from 0.001 to 600, "
              "e.g. PELK_HTTP_TIMEOUT=10");
    EXPECT_EQ(e.problems[2], "PELK_BIND_PORT: must be from 1 to 65535, not 70000");
    EXPECT_EQ(e.problems[3], "PELK_IDLE_REFRESH_SEC: must be from 0.05 to 2678400, not -1");
    // The numbers are printed from the converted values in plain notation, so the input 5e6
    // appears as 5000000. The other side, 259200, is the default of the hard limit, as only the
    // soft one was set.
    EXPECT_EQ(e.problems[4], "PELK_CONTRACT_HOLDOVER_SOFT_SEC: must not exceed PELK_CONTRACT_HOLDOVER_HARD_SEC (5000000 > 259200)");
    // what() holds just the first problem. Code that wants to show the full report has to walk
    // through problems.
    EXPECT_EQ(std::string(e.what()), e.problems[0]);
  }
}

// known_settings() and the lookups made by load_settings must give the same names in the same
// order. The test compares the two directly, so a setting added to one side only is noticed
// without a list kept by hand.
TEST(KnownSettings, ListEveryVariableReadWithItsDefault) {
  std::vector<std::string> asked;
  load_settings([&asked](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return std::nullopt;
  });
  std::vector<std::string> listed;
  for (const SettingName& s : known_settings()) listed.push_back(s.name);
  EXPECT_EQ(listed, asked);
  // Index 0 is PELK_API_URL, the first name looked up. Its default is compared in full here, while
  // DefaultsWithEmptyEnvironment looks at the start and end of the address.
  EXPECT_EQ(known_settings()[0].default_text, "https://api.pelk-time.net/time");
  EXPECT_EQ(known_settings()[1].name, "PELK_API_KEY");
  // The key has no default at all, which is not the same as a default of empty text.
  EXPECT_FALSE(known_settings()[1].default_text.has_value());
}

// An empty text replaces the default instead of falling back to it, so BIND_HOST becomes "" and
// not 127.0.0.1. Numeric variables are stricter, because an empty text does not convert.
TEST(LoadSettings, EmptyVariableCountsAsSet) {
  // An empty URL or log switch is refused (see the range table above).
  Settings s = load_from({{"PELK_BIND_HOST", ""},
                          {"PELK_DAEMON_VERSION", ""},
                          {"PELK_API_KEY", ""},
                          {"PELK_CONFIG_PRESENT", ""}});
  EXPECT_EQ(s.BIND_HOST, "");
  EXPECT_EQ(s.DAEMON_VERSION, "");
  EXPECT_FALSE(s.API_KEY_PRESENT) << "an empty key is no key";
  EXPECT_FALSE(s.config_present());
}

// The leniency of the single parsers has to survive the way through load_settings: an exponent is
// understood, and blanks or a line feed around a number are ignored.
TEST(LoadSettings, ValueTextsConvert) {
  EXPECT_EQ(load_from({{"PELK_HTTP_TIMEOUT", "2.5e1"}}).HTTP_TIMEOUT, 25.0);
  EXPECT_EQ(load_from({{"PELK_ACTIVE_REFRESH_SEC", " 30 "}}).ACTIVE_REFRESH_SEC, 30.0);
  EXPECT_EQ(load_from({{"PELK_BIND_PORT", " 8080\n"}}).BIND_PORT, 8080);
  // One blank counts as a key, since only the empty string means "no key" and the text is not
  // trimmed first.
  EXPECT_TRUE(load_from({{"PELK_API_KEY", " "}}).API_KEY_PRESENT);
  EXPECT_EQ(load_from({{"PELK_API_KEY", "secret"}}).API_KEY, "secret");
}

TEST(LoadSettings, StructuredLogsSwitch) {
  struct Case {
    // The optional separates a variable that is not set, which leaves the logs on, from one set to
    // empty text, which is refused.
    std::optional<std::string> text;  // absent: variable not set
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"0", false},
                                         {"false", false},
                                         {"False", false},
                                         {"no", false},
                                         {"NO", false},
                                         {"1", true},
                                         {"yes", true}}) {
    Environment env;
    // For the absent row the map stays empty, so the lookup answers nullopt and the default
    // applies.
    if (c.text) env["PELK_STRUCTURED_LOGS"] = *c.text;
    EXPECT_EQ(load_from(env).STRUCTURED_LOGS, c.on) << '"' << c.text.value_or("(absent)") << '"';
  }
}

// The flag is true for the single character 1 alone. There is no trimming, no reading as a number
// and no use of the boolean words, so "01", " 1" and "true" mean not present. Unlike the log
// switch, other texts do not stop the load.
TEST(LoadSettings, ConfigPresentOnlyForExactOne) {
  struct Case {
    const char* text;
    bool present;
  };
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"true", false},
                                         {"yes", false},
                                         {"01", false},
                                         {" 1", false},
                                         {"1 ", false},
                                         {"", false},
                                         {"unknown", false}}) {
    Settings s = load_from({{"PELK_CONFIG_PRESENT", c.text}});
    EXPECT_EQ(s.CONFIG_PRESENT, c.text) << "kept as given";
    EXPECT_EQ(s.config_present(), c.present) << '"' << c.text << '"';
  }
}

// The RC5_ prefix belongs to the field and not to the variable. Setting a variable spelled with
// PELK_RC5_ raises no error and changes nothing, so the field keeps its default.
TEST(LoadSettings, ReportedPolicyTextsReadWithoutTheirPrefix) {
  struct Case {
    const char* variable;
    // A getter lets one row read the same field from three separate loads: the defaults, the plain
    // name and the prefixed name.
    std::function<std::string(const Settings&)> field;
  };
  for (const Case& c : std::vector<Case>{
           {"POLICY_PROFILE", [](const Settings& s) { return s.RC5_POLICY_PROFILE; }},
           {"HOLDOVER_POLICY_VERSION", [](const Settings& s) { return s.RC5_HOLDOVER_POLICY_VERSION; }},
           {"OSCILLATOR_CLASS_DECLARED", [](const Settings& s) { return s.RC5_OSCILLATOR_CLASS_DECLARED; }},
           {"UNCERTAINTY_MS_BASIS", [](const Settings& s) { return s.RC5_UNCERTAINTY_MS_BASIS; }}}) {
    const std::string plain = std::string("PELK_") + c.variable;
    const std::string prefixed = std::string("PELK_RC5_") + c.variable;
    // Taken from a load with nothing set rather than written out, so a changed default text needs
    // no change here.
    const std::string fallback = c.field(load_from({}));
    EXPECT_EQ(c.field(load_from({{plain, "chosen"}})), "chosen") << plain;
    EXPECT_EQ(c.field(load_from({{prefixed, "ignored"}})), fallback) << prefixed;
  }
  // The growth rate is a double and the getters in the table return strings, so it gets a helper
  // of its own.
  auto growth = [](const Environment& env) { return load_from(env).RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR; };
  EXPECT_EQ(growth({{"PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "250"}}), 250.0);
  // "abc" would make the load throw if this name were read, so getting the default 100.0 back
  // shows that its text is not even converted.
  EXPECT_EQ(growth({{"PELK_RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR", "abc"}}), 100.0) << "prefixed name not read";
}

}  // namespace
}  // namespace pelkd
