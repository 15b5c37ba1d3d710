/*
 * Checks how the program's arguments become an action, which status URLs are accepted, and how
 * scraped metrics and a health document become a status report. The three parts are called
 * directly on literal text, with no daemon and no connection. The argument parser hands the URL on
 * as typed and leaves judging it to the loopback check. The verdict read from the metrics text
 * feeds both the readable summary and the JSON document, next to the health document.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/command_line.hpp"
#include "pelkd/service/status_report.hpp"

namespace pelkd {
namespace {

// The first argument picks the action and the rest must belong to it: --json goes with --status
// and not with --wait-safe, and the two listing options exclude each other. Options may stand
// before or after the URL, but giving one twice is an error. A wait time has to be a number that
// is not negative, and 86401 is already too large.
TEST(CommandLine, EachOptionAndEveryMistake) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    // Has to be absent on a usage error as well, even where a first operand was readable, as in
    // "--status a b".
    std::optional<std::string> status_url;
  };
  for (const Case& c : std::vector<Case>{
           {{}, Action::kRun, std::nullopt},
           {{"--help"}, Action::kHelp, std::nullopt},
           {{"-h"}, Action::kHelp, std::nullopt},
           {{"--version"}, Action::kVersion, std::nullopt},
           {{"--check-config"}, Action::kCheckConfig, std::nullopt},
           {{"--list-settings"}, Action::kListSettings, std::nullopt},
           {{"--status"}, Action::kStatus, std::nullopt},
           {{"--status", "http://127.0.0.1:9"}, Action::kStatus, "http://127.0.0.1:9"},
           {{"--status", "a", "b"}, Action::kUsageError, std::nullopt},
           {{"--help", "--version"}, Action::kUsageError, std::nullopt},
           {{"--check-config", "extra"}, Action::kUsageError, std::nullopt},
           {{"--verbose"}, Action::kUsageError, std::nullopt},
           {{"start"}, Action::kUsageError, std::nullopt},
           {{""}, Action::kUsageError, std::nullopt},
           {{"--status", "--json", "http://127.0.0.1:9"}, Action::kStatus, "http://127.0.0.1:9"},
           {{"--status", "http://127.0.0.1:9", "--json"}, Action::kStatus, "http://127.0.0.1:9"},
           {{"--status", "--json", "--json"}, Action::kUsageError, std::nullopt},
           {{"--status", "--verbose"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe"}, Action::kWaitSafe, std::nullopt},
           {{"--wait-safe=2.5", "http://127.0.0.1:9"}, Action::kWaitSafe, "http://127.0.0.1:9"},
           {{"--wait-safe", "--json"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe=-1"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe=soon"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe=86401"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe", "--max-uncertainty-ms", "50", "http://127.0.0.1:9"}, Action::kWaitSafe,
            "http://127.0.0.1:9"},
           {{"--wait-safe", "--max-uncertainty-ms"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe", "--max-uncertainty-ms", "-1"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe", "--max-uncertainty-ms", "soon"}, Action::kUsageError, std::nullopt},
           {{"--wait-safe", "--max-uncertainty-ms", "1", "--max-uncertainty-ms", "2"}, Action::kUsageError,
            std::nullopt},
           {{"--status", "--max-uncertainty-ms", "1"}, Action::kUsageError, std::nullopt},
           {{"--list-settings", "--effective"}, Action::kListSettings, std::nullopt},
           {{"--list-settings", "--describe"}, Action::kListSettings, std::nullopt},
           {{"--list-settings", "--effective", "--describe"}, Action::kUsageError, std::nullopt},
           {{"--list-settings", "--all"}, Action::kUsageError, std::nullopt},
       }) {
    // The first case has no arguments, so indexing args[0] without this test would read past the
    // end of an empty vector.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    CommandLine parsed = parse_command_line(c.args);
    EXPECT_EQ(parsed.action, c.action) << shown;
    EXPECT_EQ(parsed.status_url, c.status_url) << shown;
    // Ties the message to the action in both directions: a usage error must explain itself, and a
    // valid line must leave the error empty.
    EXPECT_EQ(parsed.error.empty(), c.action != Action::kUsageError) << shown << ": " << parsed.error;
  }
  EXPECT_TRUE(parse_command_line({"--status", "--json"}).json);
  // A bare --wait-safe takes the default, while the "=2.5" form overrides it.
  EXPECT_EQ(parse_command_line({"--wait-safe"}).wait_safe_sec, kDefaultWaitSafeSec);
  EXPECT_EQ(parse_command_line({"--wait-safe=2.5"}).wait_safe_sec, 2.5);
  EXPECT_EQ(parse_command_line({"--wait-safe", "--max-uncertainty-ms", "0.5"}).max_uncertainty_ms, 0.5);
  // An uncertainty limit that was not given stays absent instead of becoming 0, so it can be told
  // apart from a typed number.
  EXPECT_EQ(parse_command_line({"--wait-safe"}).max_uncertainty_ms, std::nullopt);
  EXPECT_EQ(parse_command_line({"--list-settings", "--effective"}).listing, SettingsListing::kEffective);
  // A usage error names only what was typed.
  EXPECT_EQ(parse_command_line({"--wait-safe=1", "a", "b"}).error, "unexpected argument to --wait-safe: b");
}

// Accepted are http with localhost, a 127.x.x.x address or [::1], a port from 1 to 65535 in plain
// digits, and at most a bare "/" after it. A missing port means 80.
TEST(LoopbackUrl, OnlyPlainHttpToThisHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;  // absent: refused
    // Refused rows carry 0 as a filler; the loop moves on before comparing it.
    unsigned short port;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:9095", "127.0.0.1", 9095},
           {"http://127.0.0.1:9095/", "127.0.0.1", 9095},
           {"http://localhost:8001", "localhost", 8001},
           {"http://127.1.2.3:80", "127.1.2.3", 80},
           {"http://127.0.0.1", "127.0.0.1", 80},
           {"http://[::1]:9095", "::1", 9095},
           {"https://127.0.0.1:9095", std::nullopt, 0},
           {"ftp://127.0.0.1", std::nullopt, 0},
           {"127.0.0.1:9095", std::nullopt, 0},
           {"http://192.0.2.1:9095", std::nullopt, 0},
           {"http://example.com:9095", std::nullopt, 0},
           {"http://127.0.0.1.example.com", std::nullopt, 0},
           {"http://128.0.0.1:9095", std::nullopt, 0},
           {"http://127.0.0.256", std::nullopt, 0},
           {"http://user@127.0.0.1:9095", std::nullopt, 0},
           {"http://127.0.0.1:9095/contract", std::nullopt, 0},
           {"http://127.0.0.1:0", std::nullopt, 0},
           {"http://127.0.0.1:65536", std::nullopt, 0},
           {"http://127.0.0.1:+80", std::nullopt, 0},
           {"http://[::1", std::nullopt, 0},
       }) {
    std::string why;
    auto parsed = parse_loopback_url(c.url, why);
    if (!c.host) {
      EXPECT_FALSE(parsed.has_value()) << c.url;
      // A refusal must also fill in the reason, since the empty optional says nothing about what
      // was wrong.
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    // Stops the test here on failure, because the next lines dereference the result.
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << why;
    // The brackets of an IPv6 literal belong to the URL and not to the address: "[::1]" has to
    // come out as "::1".
    EXPECT_EQ(parsed->host, *c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
  }
}

TEST(StatusSummary, ShowsVerdictAgeQuotaAndSlewFromHealthAndMetrics) {
  // The HELP line names the same metric as the sample after it and must not be taken for the
  // value.
  ScrapedVerdict verdict = verdict_from_metrics(
      "# HELP pelk_contract_safe_to_consume x\npelk_contract_safe_to_consume 1\n"
      "pelk_contract_mode_info{mode=\"HOLDOVER\",reason=\"api_unreachable_holdover_within_soft_policy\"} 1\n"
      "pelk_daemon_mode_info{mode=\"holdover\"} 1\n");
  EXPECT_TRUE(verdict.safe_to_consume);
  Json health = Json::parse(R"({"status":"holdover","last_sync":"2026-12-15T04:33:44.671309+00:00",
      "cache_age_sec":72.5,"last_error":"HTTP 503","quota_status":"ok","requests_used":7,
      "requests_limit":100000,"slew_active":true,"slew_remaining_sec":0.4})");
  std::string text = status_summary("http://127.0.0.1:9095", verdict, health);
  // The verdict is matched with its label, because "safe to consume" by itself would also be found
  // in the "NOT safe to consume" line.
  for (const char* expected : {"holdover (contract HOLDOVER)", "Verdict       : safe to consume\n",
                               "api_unreachable_holdover_within_soft_policy",
                               "2026-12-15T04:33:44.671309+00:00 (72.5 s ago)", "HTTP 503",
                               "ok, 7 of 100000 requests", "active, 0.4 s remaining"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  Json document = status_document("http://127.0.0.1:9095", verdict, health);
  EXPECT_EQ(document["safe_to_consume"], true);
  EXPECT_EQ(document["contract_mode"], "HOLDOVER");
  EXPECT_EQ(document["health"], health);

  // There is no daemon mode line this time and the text is still accepted; only the contract lines
  // are needed for a verdict.
  verdict = verdict_from_metrics("pelk_contract_safe_to_consume 0\npelk_contract_mode_info{mode=\"WARMING\",reason=\"x\"} 1\n");
  // Covers a daemon that has not synced yet: a null last_sync and no cache age must print "none",
  // not fail on the missing member.
  health["last_sync"] = nullptr;
  health.erase("cache_age_sec");
  health["slew_active"] = false;
  text = status_summary("http://127.0.0.1:9095", verdict, health);
  for (const char* expected : {"NOT safe to consume", "Last sync     : none\n", "Slew          : none"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Something that is not the daemon's /metrics gives no verdict.
  EXPECT_THROW(verdict_from_metrics("<html>pelk_contract_safe_to_consume 1</html>\n"), std::runtime_error);
  // The safety value without the mode line is incomplete, so it is refused instead of being
  // reported with an empty mode and reason.
  EXPECT_THROW(verdict_from_metrics("pelk_contract_safe_to_consume 1\n"), std::runtime_error);
}

}  // namespace
}  // namespace pelkd
