// Every consumer of the verdict gives the same one in every mode and reason: the
// contract, the shared segment's record, the scrape's gauges, and what pelkd
// --status and --wait-safe read from them (and so the wait unit and the alert on
// pelk_contract_safe_to_consume); and a reader of the record gives the contract's
// verdict up to the nanosecond where the contract's changes.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/segment.hpp"
#include "pelkd/service/segment_inputs.hpp"
#include "pelkd/service/status_report.hpp"
#include "readers/pelk_time.h"

namespace pelkd {
namespace {

constexpr std::int64_t kLastOkUs = 1741944400100000;  // 2025-03-14T09:26:40.100000Z

struct Verdict {
  std::string mode;
  std::string reason;
  bool safe;
  bool operator==(const Verdict& other) const {
    return mode == other.mode && reason == other.reason && safe == other.safe;
  }
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << v.mode << "/" << v.reason << "/" << (v.safe ? "safe" : "unsafe");
}

void set_age(double seconds) { set_test_wall_us(kLastOkUs + std::llround(seconds * 1e6)); }

// Synced 12.5 s ago with a fast upstream, model anchored at mono 987.5.
void live_state() {
  settings().API_KEY_PRESENT = true;
  testing::anchored_live_state();
  _state.sync.last_api_latency_ms = 182.417;
  set_age(12.5);
}

void start_slew(double end_mono) {
  _state.clock.slew_total_sec = 2.5;
  _state.clock.slew_start_mono = 987.5;
  _state.clock.slew_end_mono = end_mono;
  _state.clock.slew_rate = 2.5 / (end_mono - 987.5);
}

struct Row {
  const char* name;
  std::function<void()> arrange;  // from the live state
  Verdict expected;
};

class VerdictAgreementTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    cache_path_ = std::filesystem::path(::testing::TempDir()) / ("pelkd_agree_" + std::to_string(getpid()) + ".json");
    settings().CACHE_FILE = cache_path_.string();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    std::filesystem::remove(cache_path_);
    std::filesystem::remove(sequence_mark_path());
  }
  std::filesystem::path cache_path_;
};

Verdict segment_verdict() {
  SegmentInputs in = segment_inputs(published_state(), read_instant(), settings());
  return {pelk_time_mode_name(in.mode), pelk_time_reason_name(in.reason), in.safe_to_consume};
}

// As pelkd --status and --wait-safe read it.
Verdict scraped_verdict() {
  ScrapedVerdict v = verdict_from_metrics(testing::call_handler(metrics).body);
  return {v.contract_mode, v.reason, v.safe_to_consume};
}

Verdict contract_verdict() {
  auto doc = nlohmann::json::parse(testing::call_handler(contract).body);
  return {doc["mode"], doc["reason"], doc["safe_to_consume"]};
}

TEST_F(VerdictAgreementTest, EveryConsumerGivesTheContractsVerdict) {
  const Row rows[] = {
      {"no time", [] { _state = initial_state(); }, {"WARMING", "warming_no_cache", false}},
      {"no time wins over an exhausted quota",
       [] {
         _state = initial_state();
         _state.quota.quota_exhausted = true;
       },
       {"WARMING", "warming_no_cache", false}},
      {"exhausted quota with a fresh sync", [] { _state.quota.quota_exhausted = true; },
       {"FAIL_CLOSED", "quota_exhausted", false}},
      {"exhausted quota in holdover",
       [] {
         _state.quota.quota_exhausted = true;
         set_age(100.0);
       },
       {"FAIL_CLOSED", "quota_exhausted", false}},
      {"holdover past the hard limit", [] { set_age(259200.5); },
       {"FAIL_CLOSED", "api_unreachable_holdover_expired", false}},
      {"live with a slow upstream", [] { _state.sync.last_api_latency_ms = 5000.001; },
       {"DEGRADED", "latency_exceeded_policy", false}},
      {"live", [] {}, {"LIVE", "fresh_api_sync", true}},
      {"holdover beyond the soft limit", [] { set_age(21600.5); },
       {"DEGRADED", "holdover_soft_limit_exceeded_within_hard_policy", true}},
      {"holdover within the soft limit", [] { set_age(100.0); },
       {"HOLDOVER", "api_unreachable_holdover_within_soft_policy", true}},
      {"warm start without a last good sync", [] { _state.sync.last_ok.reset(); },
       {"HOLDOVER", "api_unreachable_holdover_within_soft_policy", true}},
      {"rejoin guard running", [] { _state.sync.rejoin_guard_until_mono = 1005.0; },
       {"REJOIN", "guarded_recovery_after_stale_holdover", true}},
      {"slew running", [] { start_slew(1010.0); }, {"REJOIN", "controlled_rejoin_slew_active", true}},
      {"slew ended, not yet finished by anyone", [] { start_slew(997.5); }, {"LIVE", "fresh_api_sync", true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    live_state();
    row.arrange();
    testing::publish_test_state();
    // The contract last: serving it changes the state (a slew finished, a guard cleared).
    Verdict segment = segment_verdict();
    Verdict scraped = scraped_verdict();
    Verdict served = contract_verdict();
    EXPECT_EQ(served, row.expected);
    EXPECT_EQ(segment, served);
    EXPECT_EQ(scraped, served);
  }
}

// A record written 2 s before a boundary, read at instants around it, against the
// contract served at each: the reader takes the record's verdict as holding exactly
// while the contract still gives it. The daemon's clocks count in whole
// microseconds, so the contract changes at the first microsecond past the boundary,
// also for a record written part way into a microsecond of the boot clock.
TEST_F(VerdictAgreementTest, AReaderHoldsTheRecordsVerdictUntilTheContractChangesIt) {
  constexpr double kSyncBoot = 1000.0;
  const struct {
    const char* name;
    std::int64_t age_us;
  } boundaries[] = {{"end of the live window", 45000000}, {"hard holdover limit", 259200000000}};
  const std::int64_t past_boundary_ns[] = {-1, 0, 1, 999, 1000};
  std::string segment_path = cache_path_.string() + ".segment";
  auto set_clocks = [&](std::int64_t age_ns) {
    set_test_mono(kSyncBoot + static_cast<double>(age_ns) / 1e9);
    set_test_wall_us(kLastOkUs + age_ns / 1000);
  };
  for (const auto& boundary : boundaries) {
    for (std::int64_t past_ns : past_boundary_ns) {
     for (std::int64_t write_phase_ns : {0, 500}) {
      SCOPED_TRACE(std::string(boundary.name) + ", ns past it: " + std::to_string(past_ns) +
                   ", written ns into a microsecond: " + std::to_string(write_phase_ns));
      SetUp();
      live_state();
      _state.sync.last_ok_mono = kSyncBoot;
      std::int64_t boundary_ns = boundary.age_us * 1000;
      set_clocks(boundary_ns - 2000000000 + write_phase_ns);
      testing::publish_test_state();
      SegmentWriter writer(segment_path, segment_inputs(published_state(), read_instant(), settings()));
      Verdict written = segment_verdict();
      ASSERT_TRUE(written.safe) << written;
      set_clocks(boundary_ns + past_ns);
      pelk_time_reader reader;
      pelk_time_reading reading{};
      ASSERT_EQ(pelk_time_open(&reader, segment_path.c_str()), PELK_TIME_OK);
      ASSERT_EQ(pelk_time_read_at(&reader, seconds_to_ns(kSyncBoot) + boundary_ns + past_ns, &reading), PELK_TIME_OK);
      pelk_time_close(&reader);
      Verdict served = contract_verdict();
      EXPECT_EQ(reading.safe_to_consume != 0, served == written)
          << "served " << served << ", record " << written << ", reader's causes " << reading.unsafe_because;
      EXPECT_EQ(reading.safe_to_consume != 0, past_ns < 1000);
     }
    }
  }
  std::filesystem::remove(segment_path);
}

}  // namespace
}  // namespace pelkd
