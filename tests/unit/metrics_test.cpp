/*
 * Checks the text the metrics handler returns, in the Prometheus exposition format, against states
 * arranged by hand. Tests set the settings, the pinned clocks and _state, scrape by calling the
 * handler directly, and compare whole lines. live_state(), kLastOkUs and kLiveExposition describe
 * one and the same moment, so a change to one of them usually calls for a change to the others.
 * Further tests vary that moment for the contract's verdict, show that a scrape leaves the
 * daemon's state alone, compare the process figures with the real process, and have promtool parse
 * the result where it is installed.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/process_facts.hpp"

namespace pelkd {
namespace {

// set_age() counts from here, so it has to equal the last good sync that live_state() sets up. The
// odd tenth of a second shows that fractions survive: it comes out as 1741944400.1.
constexpr std::int64_t kLastOkUs = 1741944400100000;  // 2025-03-14T09:26:40.100000Z

// A live daemon right after it served contract 42, scraped 12.5 s after the
// last good sync, with a config file and an API key.
constexpr const char* kLiveExposition = R"(# HELP pelk_daemon_up PELK daemon process health.
# TYPE pelk_daemon_up gauge
pelk_daemon_up 1
# HELP pelk_build_info PELK daemon and contract version information.
# TYPE pelk_build_info gauge
pelk_build_info{daemon_version="1.1.3-rc5-oskel-witness-validity-deadband-observability-fix",contract_version="1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix"} 1
# HELP pelk_config_present Whether the documented config file was present at daemon start.
# TYPE pelk_config_present gauge
pelk_config_present 1
# HELP pelk_api_key_present Whether an API key was present at daemon start. Value is never exposed.
# TYPE pelk_api_key_present gauge
pelk_api_key_present 1
# HELP pelk_cache_present Whether the daemon has a local cache.
# TYPE pelk_cache_present gauge
pelk_cache_present 1
# HELP pelk_contract_safe_to_consume Current application-facing safety decision.
# TYPE pelk_contract_safe_to_consume gauge
pelk_contract_safe_to_consume 1
# HELP pelk_contract_mode_info Current contract mode and reason.
# TYPE pelk_contract_mode_info gauge
pelk_contract_mode_info{mode="LIVE",reason="fresh_api_sync"} 1
# HELP pelk_daemon_mode_info Current daemon mode.
# TYPE pelk_daemon_mode_info gauge
pelk_daemon_mode_info{mode="live"} 1
# HELP pelk_cache_age_seconds Age of the last accepted upstream sample.
# TYPE pelk_cache_age_seconds gauge
pelk_cache_age_seconds 12.5
# HELP pelk_api_latency_ms Last observed upstream API latency in milliseconds.
# TYPE pelk_api_latency_ms gauge
pelk_api_latency_ms 182.417
# HELP pelk_contract_sequence Last served contract sequence. Metrics endpoint does not increment this value.
# TYPE pelk_contract_sequence gauge
pelk_contract_sequence 42
# HELP pelk_api_requests_used API requests used in the current usage period.
# TYPE pelk_api_requests_used gauge
pelk_api_requests_used 1234
# HELP pelk_api_requests_limit API request limit configured for the daemon.
# TYPE pelk_api_requests_limit gauge
pelk_api_requests_limit 100000
# HELP pelk_quota_exhausted Whether the daemon considers quota exhausted.
# TYPE pelk_quota_exhausted gauge
pelk_quota_exhausted 0
# HELP pelk_slew_active Whether controlled slew is active.
# TYPE pelk_slew_active gauge
pelk_slew_active 0
# HELP pelk_slew_remaining_seconds Remaining controlled slew time.
# TYPE pelk_slew_remaining_seconds gauge
pelk_slew_remaining_seconds 0.0
# HELP pelk_rejoin_guard_active Whether rejoin guard is active.
# TYPE pelk_rejoin_guard_active gauge
pelk_rejoin_guard_active 0
# HELP pelk_wall_clock_behind Whether the host's wall clock lies below the daemon's trusted time.
# TYPE pelk_wall_clock_behind gauge
pelk_wall_clock_behind 0
# HELP pelk_never_synced Whether the daemon has no good upstream sync yet (no sync age to show).
# TYPE pelk_never_synced gauge
pelk_never_synced 0
# HELP pelk_last_sync_timestamp_seconds Wall-clock time of the last good sync, seconds since the epoch.
# TYPE pelk_last_sync_timestamp_seconds gauge
pelk_last_sync_timestamp_seconds 1741944400.1
# HELP pelk_api_latency_seconds Last observed upstream API latency.
# TYPE pelk_api_latency_seconds gauge
pelk_api_latency_seconds 0.182417
# HELP pelk_uncertainty_seconds Uncertainty bound of the served time (the contract's uncertainty_ms).
# TYPE pelk_uncertainty_seconds gauge
pelk_uncertainty_seconds 0.182764
# HELP pelk_last_offset_seconds Last measured offset, sample minus model; positive when the model was behind.
# TYPE pelk_last_offset_seconds gauge
pelk_last_offset_seconds 0.0125
# HELP pelk_model_rate_offset_ratio The model's rate against the boot clock, less one: a running slew's correction rate, else 0.
# TYPE pelk_model_rate_offset_ratio gauge
pelk_model_rate_offset_ratio 0.0
# HELP pelk_time_minus_utc_seconds The model's PELK time less its UTC time.
# TYPE pelk_time_minus_utc_seconds gauge
pelk_time_minus_utc_seconds 0.125
# HELP pelk_poll_interval_seconds Interval between upstream polls the schedule sets now.
# TYPE pelk_poll_interval_seconds gauge
pelk_poll_interval_seconds 30.0
# HELP pelk_contract_valid_until_timestamp_seconds valid_until of the contract verdict now, seconds since the epoch.
# TYPE pelk_contract_valid_until_timestamp_seconds gauge
pelk_contract_valid_until_timestamp_seconds 1741944445.1
# HELP pelk_segment_published Whether the shared segment is being written (no sample when none is set).
# TYPE pelk_segment_published gauge
pelk_segment_published 0
# HELP pelk_syncs_total Upstream polls since start by outcome.
# TYPE pelk_syncs_total counter
pelk_syncs_total{outcome="success"} 0
pelk_syncs_total{outcome="http_error"} 0
pelk_syncs_total{outcome="request_error"} 0
pelk_syncs_total{outcome="skipped_missing_key"} 0
pelk_syncs_total{outcome="skipped_quota_exhausted"} 0
# HELP pelk_contracts_served_total Contracts served since start.
# TYPE pelk_contracts_served_total counter
pelk_contracts_served_total 0
# HELP pelk_http_requests_total HTTP replies since start by endpoint and status code.
# TYPE pelk_http_requests_total counter
# HELP pelk_upstream_request_duration_seconds Time from sending an upstream request to its reply or failure.
# TYPE pelk_upstream_request_duration_seconds histogram
pelk_upstream_request_duration_seconds_bucket{le="0.05"} 0
pelk_upstream_request_duration_seconds_bucket{le="0.1"} 0
pelk_upstream_request_duration_seconds_bucket{le="0.25"} 1
pelk_upstream_request_duration_seconds_bucket{le="0.5"} 1
pelk_upstream_request_duration_seconds_bucket{le="1"} 1
pelk_upstream_request_duration_seconds_bucket{le="2.5"} 1
pelk_upstream_request_duration_seconds_bucket{le="5"} 1
pelk_upstream_request_duration_seconds_bucket{le="10"} 1
pelk_upstream_request_duration_seconds_bucket{le="30"} 2
pelk_upstream_request_duration_seconds_bucket{le="+Inf"} 2
pelk_upstream_request_duration_seconds_sum 30.182417
pelk_upstream_request_duration_seconds_count 2
)";

// The line feeds are dropped, and the one at the end does not add an empty line, so the counts
// below are those of the real lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sample lines only (HELP and TYPE left out).
std::vector<std::string> samples_of(const std::string& text) {
  std::vector<std::string> samples;
  for (auto& line : lines_of(text)) {
    // rfind with position 0 looks at the start of the line only, which makes it a test for a
    // prefix.
    if (line.rfind("# ", 0) != 0) samples.push_back(line);
  }
  return samples;
}

// Compares whole lines: a search in the text would find "pelk_contract_sequence 4" in a line that
// ends in 43.
bool has_line(const std::string& text, const std::string& line) {
  auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Moves the wall clock so that the last good sync is this many seconds old.
void set_age(double seconds) { set_test_wall_us(kLastOkUs + std::llround(seconds * 1e6)); }

// Adds a cache file path of its own to the fixture. The process number in the name keeps test
// processes that run side by side from meeting in one file, and the removal beforehand means that
// a file found later was written by the test at hand.
class MetricsTest : public testing::DaemonTest {
 protected:
  // The base comes first, since it puts the settings back to their defaults and would undo the
  // path set here. Some tests call this again for each row of a table, so it has to work without a
  // TearDown in between.
  void SetUp() override {
    DaemonTest::SetUp();
    cache_path_ =
        std::filesystem::path(::testing::TempDir()) / ("pelkd_metrics_" + std::to_string(getpid()) + ".json");
    std::filesystem::remove(cache_path_);
    settings().CACHE_FILE = cache_path_.string();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    std::filesystem::remove(cache_path_);
  }

  // Live, synced 12.5 s ago, model anchored at mono 987.5.
  void live_state() {
    // This setting is a text, and only "1" counts as present; the one for the key is a plain bool.
    settings().CONFIG_PRESENT = "1";
    settings().API_KEY_PRESENT = true;
    testing::anchored_live_state();
    // One latency shows up twice in the exposition, as 182.417 in milliseconds and as 0.182417 in
    // seconds. The offset below goes the same way, from 12.5 ms to 0.0125.
    _state.sync.last_api_latency_ms = 182.417;
    _state.sync.last_sync_delta_ms = 12.5;
    _state.clock.last_served_epoch = 1741944412.625;
    // 42 is the number last served, so the next contract gets 43.
    testing::restore_sequence(42);
    _state.quota.requests_used = 1234;
    // Puts the wall clock 12.5 s after the sync, the same distance as from the model's anchor at
    // 987.5 to the monotonic clock's 1000, so both clocks tell one story.
    set_age(12.5);
  }

  // Checks the content type on each scrape, so that every test using it covers the header as well;
  // 0.0.4 is the version of the text format, not of the daemon.
  std::string scrape() {
    testing::Reply reply = testing::call_handler(metrics);
    EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
    return reply.body;
  }

  std::filesystem::path cache_path_;
};

// The exposition but the process's metrics, which follow it.
std::string pelk_part(const std::string& text) { return text.substr(0, text.find("# HELP process_")); }

// Pins the order, the help texts and the number formats at once, which single lines could not.
TEST_F(MetricsTest, LiveExpositionLineForLine) {
  live_state();
  // The first duration falls under 0.25 and the second exactly on 30. Buckets are cumulative, so
  // the counts stay at 1 from 0.25 up to 10 and are 2 from 30 on, with a sum of 30.182417.
  count_upstream_request(0.182417);  // a bucket's bound belongs to it
  count_upstream_request(30.0);
  // The process figures differ from run to run, so they are cut off before the comparison.
  std::string text = pelk_part(scrape());
  EXPECT_EQ(text, kLiveExposition);
  // 32 metrics with a HELP and a TYPE line each make 64, and with the 46 samples 110. The counter
  // of HTTP replies has the two header lines but no sample, as no reply has been counted.
  EXPECT_EQ(lines_of(text).size(), 110u);
  EXPECT_EQ(samples_of(text).size(), 46u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(MetricsTest, ProcessMetricsDescribeThisProcess) {
  // Burns 50 ms of processor time, because the kernel counts in coarse ticks and a process that
  // has just started could still show 0.
  while (std::clock() < CLOCKS_PER_SEC / 20) {
  }  // a few ticks of CPU time, whatever ran before
  std::map<std::string, double> got;
  for (const auto& line : samples_of(scrape())) {
    // These samples carry no labels, so the first space parts the name from the value.
    if (line.rfind("process_", 0) == 0) got[line.substr(0, line.find(' '))] = std::stod(line.substr(line.find(' ') + 1));
  }
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The exact number matters because got[] quietly adds a 0 for a missing name; it has to be
  // checked before the lookups below.
  EXPECT_EQ(got.size(), 6u);
  // The soft limit is the one meant, as that is where opening a descriptor fails.
  EXPECT_EQ(got["process_max_fds"], static_cast<double>(limit.rlim_cur));
  EXPECT_GE(got["process_open_fds"], 3);  // the standard streams at least
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GT(got["process_cpu_seconds_total"], 0.0);
  // The real wall clock: the seam's is pinned, the kernel's boot time is not.
  double real_now = static_cast<double>(::time(nullptr));
  // time() cuts off the fraction, so a process started at 100.7 could seem to lie ahead of a clock
  // that reads 100; one second of slack covers that.
  EXPECT_LE(got["process_start_time_seconds"], real_now + 1);
  EXPECT_GT(got["process_start_time_seconds"], real_now - 3600);
}

// Descriptors opened between two scrapes show once the figures are a second old.
TEST_F(MetricsTest, ProcessFiguresAreReadAtMostOnceASecond) {
  // Scrapes afresh on each call. The space in the prefix keeps a longer metric name from matching,
  // and -1 stands for a missing sample, which no real count can equal.
  auto open_fds = [this] {
    for (const auto& line : samples_of(scrape())) {
      if (line.rfind("process_open_fds ", 0) == 0) return std::stod(line.substr(line.find(' ') + 1));
    }
    return -1.0;
  };
  // This scrape reads the figures at monotonic time 1000, from which their age counts.
  double before = open_fds();
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(::dup(1));
  // At half the permitted age the eight new descriptors must not show yet, as the stored figures
  // are given again.
  set_test_mono(1000.0 + kProcessFactsMaxAgeSec / 2);
  EXPECT_EQ(open_fds(), before);
  // One and a half times the permitted age forces a new reading, which has to count exactly the
  // eight more.
  set_test_mono(1000.0 + kProcessFactsMaxAgeSec * 1.5);
  EXPECT_EQ(open_fds(), before + 8);
  for (int fd : opened) ::close(fd);
}

// Figures that need a sync are left out and not shown as 0: age, time of the last sync, latency in
// seconds, uncertainty, offset and PELK time less UTC are missing, which leaves 40 of the 46
// samples. The older latency in milliseconds is there all the same, as 0.0. The verdict is not
// safe, and its valid_until is simply the pinned present, 2026-01-01 at midnight.
TEST_F(MetricsTest, FreshDaemonWarms) {
  EXPECT_EQ(samples_of(pelk_part(scrape())),
            (std::vector<std::string>{
                "pelk_daemon_up 1",
                "pelk_build_info{daemon_version=\"1.1.3-rc5-oskel-witness-validity-deadband-observability-fix\","
                "contract_version=\"1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix\"} 1",
                "pelk_config_present 0",
                "pelk_api_key_present 0",
                "pelk_cache_present 0",
                "pelk_contract_safe_to_consume 0",
                "pelk_contract_mode_info{mode=\"WARMING\",reason=\"warming_no_cache\"} 1",
                "pelk_daemon_mode_info{mode=\"warming\"} 1",
                "pelk_api_latency_ms 0.0",
                "pelk_contract_sequence 0",
                "pelk_api_requests_used 0",
                "pelk_api_requests_limit 100000",
                "pelk_quota_exhausted 0",
                "pelk_slew_active 0",
                "pelk_slew_remaining_seconds 0.0",
                "pelk_rejoin_guard_active 0",
                "pelk_wall_clock_behind 0",
                "pelk_never_synced 1",
                "pelk_model_rate_offset_ratio 0.0",
                "pelk_poll_interval_seconds 30.0",
                "pelk_contract_valid_until_timestamp_seconds 1767225600.0",
                "pelk_segment_published 0",
                "pelk_syncs_total{outcome=\"success\"} 0",
                "pelk_syncs_total{outcome=\"http_error\"} 0",
                "pelk_syncs_total{outcome=\"request_error\"} 0",
                "pelk_syncs_total{outcome=\"skipped_missing_key\"} 0",
                "pelk_syncs_total{outcome=\"skipped_quota_exhausted\"} 0",
                "pelk_contracts_served_total 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"0.05\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"0.1\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"0.25\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"0.5\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"1\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"2.5\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"5\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"10\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"30\"} 0",
                "pelk_upstream_request_duration_seconds_bucket{le=\"+Inf\"} 0",
                "pelk_upstream_request_duration_seconds_sum 0.0",
                "pelk_upstream_request_duration_seconds_count 0",
            }));
}

// Backslashes have to be doubled before the other escapes are put in. Done last, it would also
// double the backslash just placed before a quote, and x"y would come out as x\\"y, where the
// quote ends the label.
TEST_F(MetricsTest, LabelValuesAreEscapedBackslashFirst) {
  const std::string awkward = "x\"y\\z\n";
  EXPECT_EQ(_prom_label(awkward), R"(x\"y\\z\n)");
  EXPECT_EQ(_prom_label(std::nullopt), "");
  EXPECT_EQ(_prom_label(std::string("a\\nb")), R"(a\\nb)") << "a literal backslash-n is not a line feed";

  // The same through the whole handler, so that a label written without the escaping would show.
  // The ü stays as UTF-8, unlike in the log, where text is reduced to ASCII.
  settings().DAEMON_VERSION = awkward;
  settings().CONTRACT_VERSION = "ü";
  EXPECT_TRUE(has_line(scrape(), "pelk_build_info{daemon_version=\"x\\\"y\\\\z\\n\",contract_version=\"ü\"} 1"));
}

// One row: a change made to the live state, and the sample lines that must follow from it. The
// lines are not the whole output, so a row names only what its change is about.
struct VerdictCase {
  const char* name;
  std::function<void()> arrange;
  std::vector<std::string> lines;  // sample lines that must appear
};

std::vector<VerdictCase> verdict_cases() {
  // The slew ran from 987.5 to 997.5, and the clock stands at 1000, so it is over, yet its fields
  // are still set as if nobody had tidied up. A correction of 2.5 s in 10 s gives the rate of
  // 0.25.
  auto slew_ended_unfinalised = [] {
    _state.clock.slew_total_sec = 2.5;
    _state.clock.slew_start_mono = 987.5;
    _state.clock.slew_end_mono = 997.5;
    _state.clock.slew_rate = 0.25;
  };
  // Many rows sit right at a limit. A latency of 5000.0 and an age of 259200 s still pass, while
  // 0.001 ms or one microsecond more does not. The guard is the other way round: one that ends at
  // 1000.0 is already over when the clock reads 1000.0. In the quota row the verdict fails closed,
  // and valid_until is the moment of the scrape, 1741944400.1 plus 12.5.
  return {
      {"exhausted quota fails closed with a fresh sync",
       [] { _state.quota.quota_exhausted = true; },
       {"pelk_contract_safe_to_consume 0",
        R"(pelk_contract_mode_info{mode="FAIL_CLOSED",reason="quota_exhausted"} 1)", "pelk_quota_exhausted 1",
        "pelk_contract_valid_until_timestamp_seconds 1741944412.6"}},
      {"warm start without a last good sync holds over, as the contract does",
       [] { _state.sync.last_ok.reset(); },
       {"pelk_contract_safe_to_consume 1",
        R"(pelk_contract_mode_info{mode="HOLDOVER",reason="api_unreachable_holdover_within_soft_policy"} 1)",
        R"(pelk_daemon_mode_info{mode="holdover"} 1)", "pelk_never_synced 1", "pelk_cache_present 1"}},
      {"ended slew not yet finalised is live, as the contract that finalises it says", slew_ended_unfinalised,
       {"pelk_contract_safe_to_consume 1", R"(pelk_contract_mode_info{mode="LIVE",reason="fresh_api_sync"} 1)",
        R"(pelk_daemon_mode_info{mode="slewing"} 1)", "pelk_slew_active 1", "pelk_slew_remaining_seconds 0.0",
        "pelk_model_rate_offset_ratio 0.0"}},
      {"slew in progress shows unrounded time left",
       [] {
         // The slew ends at 1010.25 and the clock stands at 1000, which leaves 10.25 s. Its rate
         // is 5.0 s spread over 22.75 s, about 0.2198, and is shown with all its digits.
         _state.clock.slew_total_sec = 5.0;
         _state.clock.slew_start_mono = 987.5;
         _state.clock.slew_end_mono = 1010.25;
         _state.clock.slew_rate = 5.0 / 22.75;
       },
       {"pelk_slew_active 1", "pelk_slew_remaining_seconds 10.25", "pelk_model_rate_offset_ratio 0.21978021978021978",
        R"(pelk_contract_mode_info{mode="REJOIN",reason="controlled_rejoin_slew_active"} 1)"}},
      {"active guard turns live into rejoin", [] { _state.sync.rejoin_guard_until_mono = 1005.0; },
       {"pelk_contract_safe_to_consume 1",
        R"(pelk_contract_mode_info{mode="REJOIN",reason="guarded_recovery_after_stale_holdover"} 1)",
        R"(pelk_daemon_mode_info{mode="live"} 1)", "pelk_rejoin_guard_active 1"}},
      {"active guard during holdover is rejoin too",
       [] { _state.sync.rejoin_guard_until_mono = 1005.0; set_age(100.0); },
       {R"(pelk_contract_mode_info{mode="REJOIN",reason="guarded_recovery_after_stale_holdover"} 1)",
        "pelk_rejoin_guard_active 1", "pelk_poll_interval_seconds 10.0"}},
      {"guard at exactly its end is inactive", [] { _state.sync.rejoin_guard_until_mono = 1000.0; },
       {R"(pelk_contract_mode_info{mode="LIVE",reason="fresh_api_sync"} 1)", "pelk_rejoin_guard_active 0"}},
      {"latency exactly at the limit passes", [] { _state.sync.last_api_latency_ms = 5000.0; },
       {"pelk_contract_safe_to_consume 1", R"(pelk_contract_mode_info{mode="LIVE",reason="fresh_api_sync"} 1)",
        "pelk_api_latency_ms 5000.0"}},
      {"latency over the limit degrades", [] { _state.sync.last_api_latency_ms = 5000.001; },
       {"pelk_contract_safe_to_consume 0",
        R"(pelk_contract_mode_info{mode="DEGRADED",reason="latency_exceeded_policy"} 1)",
        "pelk_api_latency_ms 5000.001"}},
      {"holdover beyond the soft limit", [] { set_age(21600.5); },
       {"pelk_contract_safe_to_consume 1",
        R"(pelk_contract_mode_info{mode="DEGRADED",reason="holdover_soft_limit_exceeded_within_hard_policy"} 1)"}},
      {"age exactly at the hard limit is within it", [] { set_age(259200.0); },
       {R"(pelk_contract_mode_info{mode="DEGRADED",reason="holdover_soft_limit_exceeded_within_hard_policy"} 1)"}},
      {"age over the hard limit fails closed", [] { set_age(259200.000001); },
       {"pelk_contract_safe_to_consume 0",
        R"(pelk_contract_mode_info{mode="FAIL_CLOSED",reason="api_unreachable_holdover_expired"} 1)"}},
      {"ages keep full precision", [] { set_age(12.345678); }, {"pelk_cache_age_seconds 12.345678"}},
      {"tiny ages use an exponent", [] { set_age(0.000005); }, {"pelk_cache_age_seconds 5e-06"}},
      {"config present only for exactly 1", [] { settings().CONFIG_PRESENT = "true"; },
       {"pelk_config_present 0"}},
  };
}

// The scrape's verdict is the contract's at its instant, where the two once parted
// included. Each row starts from the live state.
TEST_F(MetricsTest, VerdictTable) {
  // Every row goes through scrape(), so what is compared is the text a real scrape would get.
  for (const VerdictCase& c : verdict_cases()) {
    SCOPED_TRACE(c.name);
    // Starts from a clean fixture, since a row's change would otherwise stay for the next one: the
    // exhausted quota of the first row would make all that follow fail closed.
    SetUp();
    live_state();
    c.arrange();
    std::string text = scrape();
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
}

// Asking for metrics must not count as using the daemon: whatever a served contract moves on has
// to stay as it was.
TEST_F(MetricsTest, ScrapeChangesNothing) {
  // The serve floor above the model (held there) and below it (a contract would raise it).
  for (double floor : {1741944500.0, 1741944400.5}) {
    // The model stands near 1741944412.7, between the two floors, so the serve floor is tested
    // once above it and once below.
    SCOPED_TRACE(floor);
    SetUp();
    live_state();
    // These values are all out of date on purpose: the slew is over, the guard's end of 999 has
    // passed at 1000, and the client's hit lies 100 s back. Code that tidies or refreshes state
    // while computing a verdict would change at least one of them.
    _state.clock.slew_total_sec = 2.5;  // ended, not finalised
    _state.clock.slew_start_mono = 987.5;
    _state.clock.slew_end_mono = 997.5;
    _state.clock.slew_rate = 0.25;
    _state.sync.rejoin_guard_until_mono = 999.0;  // run out, still set
    _state.sync.rejoin_guard_reason = "guarded_recovery_after_holdover";
    _state.poll.last_client_hit_monotonic = 900.0;
    _state.clock.last_served_epoch = floor;
    // Gathers the watched values into one JSON object, so that a single comparison covers them and
    // a failure prints both sides. Unset values become null, so a change from set to unset is
    // noticed too.
    auto view = [] {
      return nlohmann::json{{"sequence", contract_sequence()},
                            {"floor", json_or_null(_state.clock.last_served_epoch.get())},
                            {"guard", json_or_null(_state.sync.rejoin_guard_until_mono)},
                            {"guard_reason", json_or_null(_state.sync.rejoin_guard_reason)},
                            {"client_hit", json_or_null(_state.poll.last_client_hit_monotonic.get())},
                            {"wake_reason", json_or_null(_state.poll.refresh_wake_reason)},
                            {"anchor", {json_or_null(_state.clock.anchor_pelk_epoch), json_or_null(_state.clock.anchor_mono)}},
                            {"slew_end", json_or_null(_state.clock.slew_end_mono)},
                            {"logged_mode", _state.logged_transition.mode.has_value()}};
    };
    auto before = view();
    // Scraped twice, so that a second reading of the same state is covered as well as the first.
    scrape();
    scrape();
    EXPECT_EQ(view(), before);
    // The remaining effects lie outside the view: the refresher is not woken, no line is logged
    // and no cache file appears, which SetUp() had removed.
    EXPECT_FALSE(_wake_refresher.is_set());
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(std::filesystem::exists(cache_path_));
  }
}

// The sequence starts at 42. A contract makes it 43, two scrapes in a row both show 43, and the
// next contract makes it 44, so the scrapes in between took no number.
TEST_F(MetricsTest, SequenceMovesOnlyWithContracts) {
  live_state();
  testing::call_handler(contract);
  EXPECT_TRUE(has_line(scrape(), "pelk_contract_sequence 43"));
  EXPECT_TRUE(has_line(scrape(), "pelk_contract_sequence 43"));
  testing::call_handler(contract);
  EXPECT_TRUE(has_line(scrape(), "pelk_contract_sequence 44"));
}

// Runs promtool's checker over one exposition; returns its output lines.
std::optional<std::vector<std::string>> promtool_check(const std::string& exposition, int& status) {
  // The process number keeps two runs from writing over each other's file.
  auto path = std::filesystem::path(::testing::TempDir()) / ("pelkd_prom_" + std::to_string(getpid()) + ".txt");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command opens the file.
  std::ofstream(path) << exposition;
  // The checker's messages may come on either output stream, so both are joined into the one pipe
  // that is read.
  std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  // pclose() waits for the command and gives its status in the form of wait(), so the caller has
  // to take it apart with WIFEXITED and WEXITSTATUS. All output has been read by now, so the
  // command cannot be stuck on a full pipe.
  status = pclose(pipe);
  std::filesystem::remove(path);
  return lines_of(output);
}

TEST_F(MetricsTest, PromtoolAcceptsTheExpositionApartFromNamingAdvice) {
  // promtool is a tool of its own and not needed to build, so the test is skipped where the shell
  // does not find it.
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  // Taken before live_state() changes anything, so that the exposition with its missing samples is
  // parsed as well as the full one.
  std::string fresh = scrape();
  live_state();
  _state.sync.rejoin_guard_until_mono = 1005.0;
  // Puts a quote, a backslash and a line feed into a label, so that a real parser judges the
  // escaping and not just the expected text above.
  settings().DAEMON_VERSION = "x\"y\\z\n";
  std::string live = scrape();
  // Naming advice about the one name fixed in milliseconds is expected; nothing else is.
  const std::regex advice(R"(^pelk_api_latency_ms (metric names should not contain abbreviated units|)"
                          R"(use base unit "\w+" instead of "\w+")$)");
  for (const auto& [name, text] : {std::pair{"fresh", fresh}, std::pair{"live", live}}) {
    SCOPED_TRACE(name);
    int status = 0;
    auto output = promtool_check(text, status);
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status of 3 means that promtool read the text and has advice to give, which the
    // milliseconds metric is bound to draw.
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << "1 means the text did not parse";
    for (const auto& line : *output) {
      EXPECT_TRUE(line.empty() || std::regex_search(line, advice)) << line;
    }
  }
}

}  // namespace
}  // namespace pelkd
