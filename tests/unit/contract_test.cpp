/*
 * Drives the /contract handler through the shared daemon state and checks what comes out: the
 * reply, the log lines, the cache file and the mark that reserves sequence numbers. Most tests
 * load one reference state, change a field or a clock, serve a contract and compare the members
 * that matter. Pinned clocks make the expected times exact, while the two tests with client
 * threads let the monotonic clock run. Cache writes are finished apart from the replies, so a test
 * must wait for the writer before it reads the file or removes the folder.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/digest.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/now.hpp"

namespace pelkd {
namespace {

using Doc = nlohmann::json;  // sorted members: compares documents whatever their order

// The last good sync of the reference state: 2025-03-14T09:26:40.100000Z.
constexpr std::int64_t kLastOkUs = 1741944400100000;
// The same instant as kLastOkUs, in the text form the state stores. The two must change together,
// or the wall clock set by set_age would no longer lie the stated number of seconds after the
// sync.
constexpr const char* kLastOk = "2025-03-14T09:26:40.100000+00:00";
// SHA-256 of the reference state's anchor material, also written out in the expected document
// below. It changes as soon as one of the four joined texts does, down to a trailing digit.
constexpr const char* kReferenceAnchorHash = "d9dbfda76c0fb7600db27057907193b2a20fc6759766767d478801e71f779955";

// The fresh live answer of the reference state, every member.
constexpr const char* kFreshLiveContract = R"({
  "schema": "pelk-daemon-time-contract-v1",
  "version": "1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix",
  "service": "pelkd-rc5-oskel-witness",
  "mode": "LIVE", "daemon_mode": "live", "safe_to_consume": true, "reason": "fresh_api_sync", "health": "green",
  "pelk_time": "2025-03-14T09:26:52.625000Z", "utc_time": "2025-03-14T09:26:52.500000Z",
  "monotonic_sequence": 42, "monotonic_sequence_semantics": "per_contract_serve",
  "last_good_sync": "2025-03-14T09:26:40.100000+00:00", "cache_age_seconds": 12.5, "api_latency_ms": 182.417,
  "local_receive_time": "2025-03-14T09:26:40.099000+00:00",
  "local_serve_time": "2025-03-14T09:26:52.600000+00:00",
  "valid_until": "2025-03-14T09:27:25.100000Z",
  "valid_until_basis": "last_good_sync_plus_contract_live_valid_sec",
  "operational_bound_ms": 182.764, "rejoin_state": "none", "rejoin_guard_active": false,
  "last_sync_trigger": "scheduled", "last_sync_delta_ms": 12.5, "slew_threshold_ms": 250.0,
  "last_recovery_holdover_age_sec": null, "slew_remaining_sec": 0.0, "request_id": "local-0000000000000042",
  "quota_status": "ok",
  "policy_profile": "rc5_oskel_witness_policy_v0_1_derived_from_rc4_72h",
  "holdover_policy_version": "rc5_oskel_witness_holdover_policy_v0_1_derived_from_rc4_72h",
  "holdover_age_sec": null, "max_holdover_sec": 259200.0, "uncertainty_ms": 182.764,
  "uncertainty_growth_rate_ms_per_hour": 100.0,
  "uncertainty_ms_basis": "conservative_model_v1_not_external_metrology_validated",
  "oscillator_class_declared": "unspecified_consumer_hardware",
  "last_upstream_anchor_time": "2025-03-14T09:26:40.100000+00:00",
  "last_upstream_anchor_hash": "d9dbfda76c0fb7600db27057907193b2a20fc6759766767d478801e71f779955",
  "source_lineage": ["pelk_api", "pelk_daemon_rc3_base", "rc4_72h_holdover_policy", "rc5_oskel_witness_contract"],
  "witness_ref": {"enabled": true, "layer": "OSKEL", "policy": "advisory_only", "role": "out_of_band_attestation",
                  "discovery": "/witness", "effect_on_safe_to_consume": "none"},
  "policy": {"contract_live_valid_sec": 45.0, "contract_holdover_soft_sec": 21600.0,
             "contract_holdover_hard_sec": 259200.0, "contract_max_api_latency_ms": 5000.0,
             "contract_rejoin_guard_sec": 10.0}
})";

// Each expected member compared in its wire text, so 45.0 and 45 differ.
void expect_members(const Doc& actual, const Doc& expected) {
  // Walks the expected members, so extra members in the reply go unnoticed; tests that want the
  // whole document compare the sizes too.
  for (const auto& [key, value] : expected.items()) {
    // Leaves this helper at the first missing member, before the lookup below, but the calling
    // test goes on.
    ASSERT_TRUE(actual.contains(key)) << key;
    EXPECT_EQ(actual[key].dump(), value.dump()) << key;
  }
}

// Moves the wall clock so that the last good sync is this many seconds old, and
// places it as far back on the boot clock, so that the clocks agree.
void set_age(double seconds) {
  // Rounded to whole microseconds, not truncated, so that an age such as 259200.000001 keeps its
  // last digit and lands just beyond the limit.
  set_test_wall_us(kLastOkUs + std::llround(seconds * 1e6));
  // Counts back from the current reading, so after set_mono the call order matters: at 1001.0 an
  // age of 13.5 s gives 987.5, the same sync instant as before.
  _state.sync.last_ok_mono = mono_now() - seconds;
}

// The reference state: live, last good sync 12.5 s before the serve instant,
// and a model anchored 12.5 s before mono 1000.0 so that it gives
// PELK 1741944412.625 and UTC 1741944412.5 there.
void reference_state() {
  // The served time does not come from this text but from the anchor below: 1741944400.125 + 12.5
  // s is 09:26:52.625, not the 09:26:39.875 written here.
  _state.sync.cache = Json::parse(R"({"pelk_time":"2025-03-14T09:26:39.875000Z","source":"pelk-api"})");
  _state.clock.anchor_pelk_epoch = 1741944400.125;
  _state.clock.anchor_utc_epoch = 1741944400.0;
  _state.clock.anchor_mono = 987.5;
  _state.sync.last_ok = kLastOk;
  _state.sync.last_ok_mono = 987.5;
  _state.sync.last_api_receive_time = "2025-03-14T09:26:40.099000+00:00";
  _state.sync.last_api_latency_ms = 182.417;
  _state.sync.last_live_pelk_epoch = 1741944399.875;
  _state.sync.last_live_utc_epoch = 1741944399.75;
  // An eighth of a second below the model's 1741944412.625, so the floor does not hold the first
  // contract back and is raised by it.
  _state.clock.last_served_epoch = 1741944412.5;
  // The last number already used, so the first contract served from this state carries 42.
  testing::restore_sequence(41);
  _state.sync.last_sync_trigger = "scheduled";
  _state.sync.last_sync_delta_ms = 12.5;
  _state.sync.last_slew_threshold_ms = 250.0;
  set_age(12.5);
}

// The deadline is an instant on the monotonic clock, and the guard is over once the clock reaches
// it: with the clock at 1000.0, 1005.0 is active and 1000.0 has run out.
void arm_guard(double until, const char* reason) {
  _state.sync.rejoin_guard_until_mono = until;
  _state.sync.rejoin_guard_reason = reason;
}

class ContractTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    // Runs first, so nothing the base set-up does to the settings can undo the cache path chosen
    // below.
    DaemonTest::SetUp();
    // Process id and test name keep the folders apart when several test processes run at once.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("pelkd_contract_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Accepts a folder that exists already, which the verdict table needs because it calls SetUp
    // again for each row.
    std::filesystem::create_directories(dir_);
    settings().CACHE_FILE = (dir_ / "cache.json").string();
  }
  void TearDown() override {
    // A cache write may still be under way after the last reply. It has to end before the folder
    // goes, or the writer would be creating files in a folder that is being removed.
    testing::settle_file_writes();
    DaemonTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // One /contract request; checks the reply form and returns the parsed document.
  Doc serve() {
    testing::Reply reply = testing::call_handler(contract);
    EXPECT_EQ(reply.content_type, "application/json");
    // Parsing and dumping again yields sorted keys, no spaces and escaped non-ASCII, so byte
    // equality proves the wire form in one step. A repeated member would show as well, since it
    // collapses into one when parsed.
    EXPECT_EQ(reply.body, Doc::parse(reply.body).dump(-1, ' ', true) + "\n") << "compact, sorted, ASCII, final LF";
    return Doc::parse(reply.body);
  }

  // The cache file once the writer has caught up (no reply waits for it).
  Doc cache_file() {
    save_cache();
    std::ifstream in(settings().CACHE_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return Doc::parse(text.str());
  }

  // Five contracts, four verdicts: the events they log.
  std::vector<std::string> logged_events_of_five_contracts() {
    // The calls depend on one another: each serve is compared with the verdict of the one before,
    // so the order below decides which transitions are logged.
    reference_state();
    serve();                                  // first: LIVE, fresh_api_sync
    serve();                                  // same pair: nothing
    _state.sync.rejoin_guard_until_mono = 1005.0;  // REJOIN, guarded
    serve();
    _state.sync.rejoin_guard_until_mono.reset();   // same mode, other reason
    // The total is 22.5 s * 0.25 = 5.625 s. The end at 1010.0 lies beyond the pinned 1000.0, so
    // serving does not finalise this slew and the mode stays REJOIN with a new reason.
    _state.clock.slew_total_sec = 5.625;
    _state.clock.slew_start_mono = 987.5;
    _state.clock.slew_end_mono = 1010.0;
    _state.clock.slew_rate = 0.25;
    serve();
    // The slew is still set at this point; the exhausted quota has to win over it.
    _state.quota.quota_exhausted = true;  // safety changes along with mode
    serve();
    std::vector<std::string> events;
    for (const auto& l : logged()) events.push_back(l["event"].get<std::string>());
    return events;
  }

  std::filesystem::path dir_;
};

TEST_F(ContractTest, FreshLiveAnswerCarriesEveryMember) {
  reference_state();
  Doc doc = serve();
  Doc expected = Doc::parse(kFreshLiveContract);
  // Together with the member check this proves that no member was added; a new one has to be
  // entered in the expected document.
  EXPECT_EQ(doc.size(), expected.size());
  expect_members(doc, expected);
  // Serving raised the floor from 1741944412.5 to the time just given out.
  EXPECT_EQ(*_state.clock.last_served_epoch, 1741944412.625);
}

// 30000 s lies between the soft limit of 21600 and the hard limit of 259200. Uncertainty becomes
// 182.417 + 30000 / 3600 * 100 = 1015.75 ms. The hard limit is far off, so validity is the full 45
// s from the serve time, 17:46:40.1 to 17:47:25.1.
TEST_F(ContractTest, HoldoverBeyondSoftLimitIsDegradedButSafe) {
  reference_state();
  // The model runs on the monotonic clock, which set_age leaves alone, so the anchors are moved by
  // hand to bring model time level with the later wall clock.
  _state.clock.anchor_pelk_epoch = 1741974387.875;  // model gives 1741974400.375 / .25 at mono 1000.0
  _state.clock.anchor_utc_epoch = 1741974387.75;
  _state.clock.last_served_epoch = 1741974399.0;
  testing::restore_sequence(57);
  set_age(30000.0);

  Doc expected = Doc::parse(kFreshLiveContract);
  expected.update(Doc::parse(R"({
    "mode": "DEGRADED", "daemon_mode": "holdover", "safe_to_consume": true, "health": "yellow",
    "reason": "holdover_soft_limit_exceeded_within_hard_policy",
    "valid_until": "2025-03-14T17:47:25.100000Z",
    "valid_until_basis": "local_serve_window_bounded_by_holdover_hard_limit",
    "pelk_time": "2025-03-14T17:46:40.375000Z", "utc_time": "2025-03-14T17:46:40.250000Z",
    "local_serve_time": "2025-03-14T17:46:40.100000+00:00",
    "monotonic_sequence": 58, "request_id": "local-0000000000000058",
    "cache_age_seconds": 30000.0, "holdover_age_sec": 30000.0,
    "uncertainty_ms": 1015.75, "operational_bound_ms": 1015.75
  })"));
  Doc doc = serve();
  EXPECT_EQ(doc.size(), expected.size());
  expect_members(doc, expected);
}

// Nothing is loaded into the state here, so there is no time to serve, and still the request takes
// number 1 and gets a complete reply. The validity end equals the serve time, which leaves a
// client no span in which to use it.
TEST_F(ContractTest, FirstRequestOfFreshDaemonIsWarmingAndStillCounts) {
  Doc doc = serve();
  expect_members(doc, Doc::parse(R"({
    "mode": "WARMING", "daemon_mode": "warming", "safe_to_consume": false, "health": "red",
    "reason": "warming_no_cache",
    "pelk_time": null, "utc_time": null, "last_good_sync": null, "cache_age_seconds": null,
    "holdover_age_sec": null, "last_upstream_anchor_time": null, "last_upstream_anchor_hash": null,
    "api_latency_ms": null, "local_receive_time": null, "last_sync_trigger": null, "last_sync_delta_ms": null,
    "local_serve_time": "2026-01-01T00:00:00.000000+00:00",
    "valid_until": "2026-01-01T00:00:00.000000Z", "valid_until_basis": "local_serve_time_zero_validity",
    "uncertainty_ms": null, "operational_bound_ms": null, "slew_threshold_ms": 250.0,
    "monotonic_sequence": 1, "request_id": "local-0000000000000001"
  })"));
  EXPECT_FALSE(_state.clock.last_served_epoch.has_value()) << "no time, no floor";
  EXPECT_EQ(cache_file()["contract_sequence"], 1);
  // Even a reply without a time counts as client activity and wakes the refresher, so a starting
  // daemon polls early instead of waiting out its interval.
  EXPECT_EQ(_state.poll.last_client_hit_monotonic, 1000.0);
  EXPECT_EQ(_state.poll.refresh_wake_reason, "client_contract");
  EXPECT_TRUE(_wake_refresher.is_set());
}

struct VerdictCase {
  const char* name;
  std::function<void()> arrange;  // changes to the reference state
  const char* expected;           // members that must match exactly
};

// The rows show which condition wins. An exhausted quota beats an active guard, and the guard
// beats holdover by age. Excess latency degrades a live verdict but leaves holdover as it is. Both
// holdover limits include their own value: 21600.0 s is still HOLDOVER and 259200.0 s is still
// DEGRADED.
std::vector<VerdictCase> verdict_cases() {
  // Live validity ends at the earlier of serve time plus 45 s and sync plus 45 s; with the wall
  // clock set back an hour the first applies, 08:26:52.6 + 45 s = 08:27:37.6. Holdover validity is
  // 45 s from the serve time, cut at sync plus 259200 s: at age 259190 s that leaves 10 s, so it
  // ends at 09:26:40.1 three days after the sync.
  return {
      {"exhausted quota fails closed although fresh and fast",
       [] { _state.quota.quota_exhausted = true; _state.quota.quota_status = "exhausted"; },
       R"({"mode":"FAIL_CLOSED","daemon_mode":"live","safe_to_consume":false,"health":"red",
           "reason":"quota_exhausted","quota_status":"exhausted",
           "valid_until":"2025-03-14T09:26:52.600000Z","valid_until_basis":"local_serve_time_zero_validity"})"},
      {"holdover within the soft limit is bounded by the hard limit", [] { set_age(100.0); },
       R"({"mode":"HOLDOVER","daemon_mode":"holdover","safe_to_consume":true,"health":"yellow",
           "reason":"api_unreachable_holdover_within_soft_policy","holdover_age_sec":100.0,
           "valid_until":"2025-03-14T09:29:05.100000Z",
           "valid_until_basis":"local_serve_window_bounded_by_holdover_hard_limit"})"},
      {"age exactly at the soft limit is still within it", [] { set_age(21600.0); },
       R"({"mode":"HOLDOVER","reason":"api_unreachable_holdover_within_soft_policy",
           "valid_until":"2025-03-14T15:27:25.100000Z"})"},
      {"ten seconds before the hard limit leaves ten seconds", [] { set_age(259190.0); },
       R"({"mode":"DEGRADED","safe_to_consume":true,"health":"yellow",
           "reason":"holdover_soft_limit_exceeded_within_hard_policy",
           "valid_until":"2025-03-17T09:26:40.100000Z",
           "valid_until_basis":"local_serve_window_bounded_by_holdover_hard_limit"})"},
      {"age exactly at the hard limit is within it with zero validity", [] { set_age(259200.0); },
       R"({"mode":"DEGRADED","safe_to_consume":true,"health":"yellow",
           "reason":"holdover_soft_limit_exceeded_within_hard_policy",
           "valid_until":"2025-03-17T09:26:40.100000Z","valid_until_basis":"local_serve_time_zero_validity"})"},
      {"one microsecond over the hard limit fails closed", [] { set_age(259200.000001); },
       R"({"mode":"FAIL_CLOSED","safe_to_consume":false,"health":"red",
           "reason":"api_unreachable_holdover_expired",
           "valid_until":"2025-03-17T09:26:40.100001Z","valid_until_basis":"local_serve_time_zero_validity"})"},
      {"latency exactly at the limit passes", [] { _state.sync.last_api_latency_ms = 5000.0; },
       R"({"mode":"LIVE","safe_to_consume":true,"reason":"fresh_api_sync","uncertainty_ms":5000.347})"},
      {"latency over the limit degrades a live verdict", [] { _state.sync.last_api_latency_ms = 5000.001; },
       R"({"mode":"DEGRADED","daemon_mode":"live","safe_to_consume":false,"health":"red",
           "reason":"latency_exceeded_policy","holdover_age_sec":12.5,
           "valid_until":"2025-03-14T09:26:52.600000Z","valid_until_basis":"local_serve_time_zero_validity"})"},
      {"latency over the limit leaves holdover alone",
       [] { _state.sync.last_api_latency_ms = 5000.001; set_age(100.0); },
       R"({"mode":"HOLDOVER","safe_to_consume":true,"reason":"api_unreachable_holdover_within_soft_policy",
           "valid_until":"2025-03-14T09:29:05.100000Z"})"},
      {"active guard forces rejoin while live", [] { arm_guard(1005.0, "guarded_recovery_after_holdover"); },
       R"({"mode":"REJOIN","daemon_mode":"live","safe_to_consume":true,"health":"yellow",
           "reason":"guarded_recovery_after_stale_holdover","rejoin_state":"guarded_recovery_after_holdover",
           "rejoin_guard_active":true,"valid_until":"2025-03-14T09:27:25.100000Z",
           "valid_until_basis":"min_local_serve_window_and_last_good_sync_live_valid_sec"})"},
      {"active guard without a reason text", [] { arm_guard(1005.0, ""); },
       R"({"mode":"REJOIN","rejoin_state":"guarded_recovery","rejoin_guard_active":true})"},
      {"exhausted quota wins over an active guard",
       [] { arm_guard(1005.0, "guarded_recovery_after_holdover"); _state.quota.quota_exhausted = true; },
       R"({"mode":"FAIL_CLOSED","safe_to_consume":false,"reason":"quota_exhausted",
           "rejoin_state":"guarded_recovery_after_holdover","rejoin_guard_active":true})"},
      {"guard at exactly its end has run out", [] { arm_guard(1000.0, "guarded_recovery_after_holdover"); },
       R"({"mode":"LIVE","reason":"fresh_api_sync","rejoin_state":"none","rejoin_guard_active":false})"},
      {"guard outlasting the live validity ends validity before the serve time",
       [] { set_age(60.0); arm_guard(1030.0, "guarded_recovery_after_holdover"); },
       R"({"mode":"REJOIN","daemon_mode":"holdover","safe_to_consume":true,
           "reason":"guarded_recovery_after_stale_holdover","local_serve_time":"2025-03-14T09:27:40.100000+00:00",
           "valid_until":"2025-03-14T09:27:25.100000Z",
           "valid_until_basis":"min_local_serve_window_and_last_good_sync_live_valid_sec"})"},
      {"slew in progress rejoins under control",
       [] {
         // Ends at 1010.0, so 10.0 s remain at the pinned 1000.0. The total matches the rate, 22.5
         // s * 0.25.
         _state.clock.slew_total_sec = 5.625;
         _state.clock.slew_start_mono = 987.5;
         _state.clock.slew_end_mono = 1010.0;
         _state.clock.slew_rate = 0.25;
       },
       R"({"mode":"REJOIN","daemon_mode":"slewing","safe_to_consume":true,"health":"yellow",
           "reason":"controlled_rejoin_slew_active","rejoin_state":"slewing","slew_remaining_sec":10.0,
           "rejoin_guard_active":false,"valid_until":"2025-03-14T09:27:25.100000Z",
           "valid_until_basis":"min_local_serve_window_and_last_good_sync_live_valid_sec"})"},
      {"slew ending exactly now is finalised first",
       [] {
         // This slew ends at the very instant of serving: 12.5 s * 0.25 = 3.125 s. The contract
         // has to finalise it before reading the mode, or the row would report "slewing". The
         // whole total is then in the served time: 1741944412.625 + 3.125 is 09:26:55.75.
         _state.clock.slew_total_sec = 3.125;
         _state.clock.slew_start_mono = 987.5;
         _state.clock.slew_end_mono = 1000.0;
         _state.clock.slew_rate = 0.25;
       },
       R"({"mode":"LIVE","daemon_mode":"live","reason":"fresh_api_sync","slew_remaining_sec":0.0,
           "pelk_time":"2025-03-14T09:26:55.750000Z"})"},
      {"warm start without a last good sync holds over for the live validity", [] { _state.sync.last_ok.reset(); },
       R"({"mode":"HOLDOVER","daemon_mode":"holdover","safe_to_consume":true,"health":"yellow",
           "reason":"api_unreachable_holdover_within_soft_policy","valid_until":"2025-03-14T09:27:37.600000Z",
           "valid_until_basis":"local_serve_time_plus_valid_for","holdover_age_sec":null,
           "cache_age_seconds":null,"last_good_sync":null,"last_upstream_anchor_time":null,
           "last_upstream_anchor_hash":null,"uncertainty_ms":182.417})"},
      {"wall clock set back an hour: the age still counts and validity starts from the serve time",
       [] { set_test_wall_us(kLastOkUs + std::llround((-3600.0 + 12.5) * 1e6)); },
       R"({"mode":"LIVE","cache_age_seconds":12.5,"uncertainty_ms":182.764,
           "valid_until":"2025-03-14T08:27:37.600000Z"})"},
      {"model behind the floor serves the floor with the same difference",
       [] { _state.clock.last_served_epoch = 1741944412.75; },
       R"({"pelk_time":"2025-03-14T09:26:52.750000Z","utc_time":"2025-03-14T09:26:52.625000Z"})"},
      {"request id at the sequence bound, 2^53", [] { testing::restore_sequence(9007199254740991); },
       R"({"monotonic_sequence":9007199254740992,"request_id":"local-9007199254740992"})"},
      {"last receive time absent reads None in the anchor material",
       [] { _state.sync.last_api_receive_time.reset(); },
       R"({"local_receive_time":null,
           "last_upstream_anchor_hash":"fc449feb3fd6ca4971c2494c9ea6ab75bc883e2443537dea80264c9a3d997690"})"},
  };
}

// Each row starts from the reference state (live, age 12.5 s, mono 1000.0).
TEST_F(ContractTest, DecisionAndValidityTable) {
  for (const VerdictCase& c : verdict_cases()) {
    SCOPED_TRACE(c.name);
    // Called by hand because the rows must not see each other's changes; serving alone already
    // alters the floor, the sequence and perhaps the guard. The reference state has to be loaded
    // after it and the row's change after that.
    SetUp();
    reference_state();
    c.arrange();
    expect_members(serve(), Doc::parse(c.expected));
  }
}

// The two rows for a state that cannot be kept, on the inputs record directly.
TEST_F(ContractTest, StateThatCannotBeKeptIsUnsafeUnlessAnEarlierRowWins) {
  struct Case {
    const char* name;
    ContractInputs inputs;
    ContractMode mode;
    Reason reason;
  };
  // Carries the age and latency of the reference state; the rows differ from it in flags alone, so
  // the verdict can be traced to the flag.
  ContractInputs live{true, ContractMode::kLive, 12.5, 182.417};
  // Works on a copy of the live inputs, which keeps one row's change out of the next.
  auto with = [&](auto change) {
    ContractInputs in = live;
    change(in);
    return in;
  };
  for (const Case& c : std::vector<Case>{
           {"failed save", with([](auto& in) { in.state_save_failed = true; }), ContractMode::kDegraded, Reason::kStateDegraded},
           {"exhausted sequence", with([](auto& in) { in.sequence_exhausted = true; }), ContractMode::kDegraded,
            Reason::kStateDegraded},
           {"exhausted quota first",
            with([](auto& in) { in.state_save_failed = in.quota_exhausted = true; }), ContractMode::kFailClosed,
            Reason::kQuotaExhausted},
           {"no time first", with([](auto& in) { in.state_save_failed = true; in.has_time = false; }),
            ContractMode::kWarming, Reason::kWarmingNoCache},
       }) {
    SCOPED_TRACE(c.name);
    ContractVerdict v = decide_contract(c.inputs, settings());
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_FALSE(v.safe_to_consume);
    EXPECT_STREQ(v.health, kHealthRed);
    // The sync lies just one second before the serve time, well inside the 45 s of a live verdict,
    // so zero validity can come from the unsafe verdict alone.
    EXPECT_STREQ(contract_validity(v, testing::kT, testing::kT - 1.0, settings()).basis, kBasisZeroValidity);
  }
}

TEST_F(ContractTest, AnchorMaterialJoinsFourTextsWithNoneForAbsent) {
  reference_state();
  // The parts are last_ok, the last receive time and the last live PELK and UTC epochs, joined by
  // "|" in this order. The hash covers the text, so a change in order, separator or number format
  // would give another hash for the same sync.
  EXPECT_EQ(anchor_material(),
            "2025-03-14T09:26:40.100000+00:00|2025-03-14T09:26:40.099000+00:00|1741944399.875|1741944399.75");
  EXPECT_EQ(sha256_hex(anchor_material()), kReferenceAnchorHash);
  _state.sync.last_api_receive_time.reset();
  _state.sync.last_live_utc_epoch = 1741944400.0;
  // A whole number of seconds keeps its ".0" and an absent part reads "None". Printing 1741944400
  // instead would change the hash.
  EXPECT_EQ(anchor_material(), "2025-03-14T09:26:40.100000+00:00|None|1741944399.875|1741944400.0");
}

TEST_F(ContractTest, RunOutGuardIsClearedButRecoveryAgeStays) {
  reference_state();
  // Equal to the pinned clock, so the guard has just run out. Serving clears both guard fields in
  // the state and not merely in the reply, while the recovery age remains as a record of the last
  // holdover.
  _state.sync.rejoin_guard_until_mono = 1000.0;
  _state.sync.rejoin_guard_reason = "guarded_recovery_after_holdover";
  _state.sync.last_recovery_holdover_age_sec = 30000.457;
  Doc doc = serve();
  EXPECT_FALSE(_state.sync.rejoin_guard_until_mono.has_value());
  EXPECT_FALSE(_state.sync.rejoin_guard_reason.has_value());
  EXPECT_EQ(_state.sync.last_recovery_holdover_age_sec, 30000.457);
  // Compared as text to prove that the fraction reaches the reply with its digits unchanged.
  EXPECT_EQ(doc["last_recovery_holdover_age_sec"].dump(), "30000.457");
}

TEST_F(ContractTest, FloorIsKeptWhenModelIsBehindAndRaisedWhenAhead) {
  reference_state();
  // The model gives 1741944412.625, an eighth of a second less than this. The first contract
  // serves the floor and leaves it alone; one second later the model reads 1741944413.625, has
  // overtaken it and raises it.
  _state.clock.last_served_epoch = 1741944412.75;
  serve();
  EXPECT_EQ(*_state.clock.last_served_epoch, 1741944412.75);
  set_mono(1001.0);
  serve();
  EXPECT_EQ(*_state.clock.last_served_epoch, 1741944413.625);
}

TEST_F(ContractTest, EachRequestAdvancesSequenceLogsAndSavesCache) {
  reference_state();
  Doc first = serve();
  // Both clocks move by one second, and setting the age after the monotonic clock keeps the sync
  // at 987.5. The two contracts thus refer to the same sync.
  set_mono(1001.0);
  set_age(13.5);
  Doc second = serve();
  EXPECT_EQ(first["monotonic_sequence"], 42);
  EXPECT_EQ(second["monotonic_sequence"], 43);
  EXPECT_EQ(second["valid_until"], first["valid_until"]) << "a live verdict is tied to the sync";
  EXPECT_EQ(cache_file()["contract_sequence"], 43);
  // The anchor's 1741944400.125 plus the 13.5 s since 987.5: the file holds the floor of the
  // second contract, not of the first.
  EXPECT_EQ(cache_file()["last_served_epoch"], 1741944413.625);
  EXPECT_FALSE(_wake_refresher.is_set()) << "a recent sync needs no early poll";

  auto served = logged("contract_served");
  ASSERT_EQ(served.size(), 2u);
  Doc line = Doc::parse(served[1].dump());
  expect_members(line, Doc::parse(R"({
    "event": "contract_served", "level": "INFO", "request_id": "local-0000000000000043", "mode": "LIVE",
    "reason": "fresh_api_sync", "safe_to_consume": true, "cache_age_seconds": 13.5, "api_latency_ms": 182.417,
    "source_authority": "pelk_api_core", "local_role": "contract_enforcement_layer"
  })"));
}

// The host's storage, except that the first write of the cache file waits until
// released (bounded): a write in flight for as long as a test needs.
class HeldCacheWrite : public Storage {
 public:
  explicit HeldCacheWrite(Storage& host) : host_(host) {}
  PathKind kind_of(const std::string& path) override { return host_.kind_of(path); }
  void create(const std::string& path, const std::string& text, bool sync_data) override {
    // The cache file is written under a temporary name that begins with its path and ".tmp.";
    // matching that prefix lets writes of other files, such as the sequence mark, pass without
    // waiting.
    bool of_cache_file = path.rfind(settings().CACHE_FILE + ".tmp.", 0) == 0;
    // The exchange lets one caller see false, even if several threads arrive together. It stands
    // after the name test so that a write of some other file does not use up the single hold.
    if (of_cache_file && !held_.exchange(true)) {
      entered_.set_value();
      // Bounded, so a test that ends early without releasing delays the writer thread instead of
      // blocking it for good.
      released_.wait_for(std::chrono::seconds(10));
    }
    host_.create(path, text, sync_data);
  }
  void overwrite_synced(const std::string& path, std::size_t offset, std::string_view bytes) override {
    host_.overwrite_synced(path, offset, bytes);
  }
  void rename(const std::string& from, const std::string& to) override { host_.rename(from, to); }
  void remove(const std::string& path) override { host_.remove(path); }
  void sync_folder(const std::string& folder) override { host_.sync_folder(folder); }
  std::optional<std::string> read(const std::string& path, std::size_t max_bytes) override {
    return host_.read(path, max_bytes);
  }
  std::vector<std::string> names_in(const std::string& folder) override { return host_.names_in(folder); }

  // Gives false after ten seconds instead of hanging when no cache write is ever started.
  bool wait_entered() { return entered_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  Storage& host_;
  std::atomic<bool> held_{false};
  std::promise<void> entered_, release_;
  // Members are initialised in declaration order, so the promises must stay above the two futures
  // taken from them. A promise gives out its future once, which is why both are fetched here and
  // kept.
  std::future<void> entered_future_ = entered_.get_future();
  std::shared_future<void> released_ = release_.get_future().share();
};

// A contract asks for no new write while one is still to snapshot it, but one served
// while a write is in flight (its snapshot taken) must reach the file in a later write.
TEST_F(ContractTest, ContractServedDuringAWriteInFlightReachesTheFile) {
  reference_state();
  HeldCacheWrite disk(storage());
  set_storage(&disk);
  serve();
  // Past this point the first write has taken its snapshot, with number 42, and is stuck in
  // create. The two contracts served next cannot be in it, so a later write has to bring them.
  ASSERT_TRUE(disk.wait_entered());
  set_mono(1001.0);
  serve();
  serve();
  disk.release();
  // The writes must be over before the storage is switched back, because the held storage is a
  // local object and a writer must not use it after the test returns.
  wait_for_cache_writes();
  set_storage(nullptr);
  // Read directly and not through cache_file(), whose save_cache call would bring the file up to
  // date itself and hide a contract that was left out.
  std::ifstream in(settings().CACHE_FILE);
  std::stringstream text;
  text << in.rdbuf();
  Doc file = Doc::parse(text.str());
  EXPECT_EQ(file["contract_sequence"], 44);
  EXPECT_EQ(file["last_served_epoch"], 1741944413.625);
}

// A contract whose number no synced mark covers is unsafe (a restart could hand it
// out again); the next reservation that succeeds makes contracts safe again.
TEST_F(ContractTest, FailedReservationMakesTheContractUnsafe) {
  reference_state();
  std::string good_path = settings().CACHE_FILE;
  // The parent folder does not exist, so neither the mark nor the cache file can be written there.
  settings().CACHE_FILE = (dir_ / "missing" / "cache.json").string();
  Doc failed = serve();
  expect_members(failed, Doc::parse(R"({
    "mode": "DEGRADED", "safe_to_consume": false, "health": "red", "reason": "state_degraded",
    "daemon_mode": "live", "monotonic_sequence": 42, "request_id": "local-0000000000000042",
    "valid_until": "2025-03-14T09:26:52.600000Z", "valid_until_basis": "local_serve_time_zero_validity"
  })"));
  // Forces the cache write to fail as well and waits for it, so that both failures are recorded
  // before the log is checked.
  save_cache();
  ASSERT_TRUE(_state.error.last_error.has_value());
  EXPECT_EQ(_state.error.last_error->rfind("cache_save_error: ", 0), 0u) << *_state.error.last_error;
  // One streak each for the mark and the cache file.
  auto failures = logged("cache_save_failed");
  ASSERT_EQ(failures.size(), 2u);
  std::set<std::string> named;
  // Cuts the file name out of the message, which ends in the quoted path; that is why the expected
  // names keep the closing quote. A set is used because the two failures may be logged in either
  // order.
  for (const auto& line : failures) named.insert(line["error"].get<std::string>().substr(line["error"].get<std::string>().rfind('/') + 1));
  EXPECT_EQ(named, (std::set<std::string>{"cache.json'", "cache.json.reserved'"}));
  EXPECT_EQ(logged("contract_served").back()["safe_to_consume"], false);

  settings().CACHE_FILE = good_path;
  Doc recovered = serve();
  EXPECT_EQ(recovered["mode"], "LIVE");
  EXPECT_EQ(recovered["safe_to_consume"], true);
  // The number of the unsafe contract is spent: 42 went out to a client, so recovery continues
  // with 43 and does not repeat it.
  EXPECT_EQ(recovered["monotonic_sequence"], 43);
  EXPECT_EQ(cache_file()["contract_sequence"], 43);
  auto transitions = logged("mode_transition");
  ASSERT_EQ(transitions.size(), 2u);
  EXPECT_EQ(transitions[0]["reason"], "state_degraded");
  EXPECT_EQ(transitions[1]["previous_reason"], "state_degraded");
  EXPECT_EQ(transitions[1]["reason"], "fresh_api_sync");
}

// While the mark covers the numbers, a cache file that cannot be written costs
// contracts nothing: the failure is logged and shown, and the contracts stay safe.
TEST_F(ContractTest, FailedCacheWriteUnderACoveringMarkKeepsContractsSafe) {
  reference_state();
  // A folder with something in it stands at the cache file's path, so the finished temporary file
  // cannot be renamed over it. The mark is a separate file beside it and can still be written.
  std::filesystem::create_directories(std::filesystem::path(settings().CACHE_FILE) / "inside");
  for (long long expected : {42, 43}) {
    Doc doc = serve();
    EXPECT_EQ(doc["monotonic_sequence"], expected);
    EXPECT_EQ(doc["safe_to_consume"], true);
  }
  save_cache();
  ASSERT_TRUE(_state.error.last_error.has_value());
  EXPECT_NE(_state.error.last_error->find("it is a directory"), std::string::npos) << *_state.error.last_error;
  // A single line although the file was due for writing more than once: repeated failures of one
  // file form one streak.
  EXPECT_EQ(logged("cache_save_failed").size(), 1u);
  // The mark stands at 554, which covers 42 and 43 alike, so the second contract needs no further
  // reservation.
  EXPECT_EQ(testing::marked_sequence(), 42 + 512) << "one reservation: the first number and the smallest block";
}

TEST_F(ContractTest, SequenceStopsAtItsBoundAndThenSaysUnsafe) {
  // Up to 2^53 a double represents each whole number exactly, so a JSON reader that uses doubles
  // still sees distinct sequence numbers.
  constexpr long long kBound = 1LL << 53;
  struct Row {
    long long before;
    long long sequence;
    bool safe;
  } rows[] = {{kBound - 2, kBound - 1, true}, {kBound - 1, kBound, true}, {kBound, kBound, false}};
  // The bound itself may be handed out once and is safe. The request after it gets the same number
  // again, and since a repeated number breaks the sequence's promise, that contract is marked
  // unsafe.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.before);
    reference_state();
    // Has to follow reference_state, which sets the sequence to 41.
    testing::restore_sequence(r.before);
    Doc doc = serve();
    EXPECT_EQ(doc["monotonic_sequence"], r.sequence);
    EXPECT_EQ(doc["safe_to_consume"], r.safe);
    EXPECT_EQ(doc["reason"], r.safe ? "fresh_api_sync" : "state_degraded");
    EXPECT_EQ(contract_sequence(), r.sequence);
    EXPECT_EQ(cache_file()["contract_sequence"], r.sequence);
  }
}

// Clients fetch contracts from several threads while a refresher-like thread saves
// the cache file; at the moment each reply is sent, the mark file must already hold
// a mark at least the reply's sequence, so a crash right after cannot hand it out again.
TEST_F(ContractTest, NoReplyLeavesBeforeTheMarkCoversItsSequence) {
  // Stands in for both the reply and its deferred half. The handler either fills the body before
  // it returns, or defers and has another thread render and send it later; both ways end in
  // sent_now, where the mark is compared.
  class SendCheck : public ReplyWriter, public DeferredReply {
   public:
    explicit SendCheck(std::function<long long()> stored) : stored_(std::move(stored)) {}
    std::string& body() override { return body_; }
    void set_content_type(const char*) override {}
    std::shared_ptr<DeferredReply> defer() override {
      deferred = true;
      // A shared pointer with no owner: it refers to this object without ever deleting it. The
      // reply lives on the client's stack, so the client has to stay in wait_sent until the
      // sending thread is done with it.
      return std::shared_ptr<DeferredReply>(std::shared_ptr<void>(), this);
    }
    // A contract must be rendered at the moment it is sent, so arriving here means the handler
    // chose the wrong way of sending.
    void send() override { ADD_FAILURE() << "a contract is sent rendered"; }
    void send_rendered(std::function<void(std::string& body)> render) override {
      render(body_);
      sent_now();
    }
    bool deferred = false;  // set within the handler call, before any other thread has the reply
    // A reply answered at once is sent when the handler returns.
    void sent_now() {
      // The mark is read first, before the waiting client can wake. Read any later, it might have
      // been raised in the meantime and would hide a reply that left too early.
      long long in_file = stored_();
      std::lock_guard<std::mutex> hold(mutex_);
      sent_ = {Doc::parse(body_)["monotonic_sequence"].get<long long>(), in_file};
      // Notified with the mutex still held: the client cannot return from its wait, and so cannot
      // destroy this object, until the lock is released.
      changed_.notify_all();
    }
    // The reply's sequence and the file's at the moment it was sent.
    std::pair<long long, long long> wait_sent() {
      std::unique_lock<std::mutex> hold(mutex_);
      // Zero means "not sent yet", which works because the sequence numbers here begin at 42.
      EXPECT_TRUE(changed_.wait_for(hold, std::chrono::seconds(10), [this] { return sent_.first != 0; }));
      return sent_;
    }

   private:
    std::function<long long()> stored_;
    std::string body_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::pair<long long, long long> sent_{0, 0};
  };

  reference_state();
  // The real monotonic clock runs from here on, so the anchor is taken again below; against the
  // pinned 987.5 the model time would depend on the host's uptime.
  set_test_mono(std::nullopt);
  _state.clock.anchor_mono = mono_now();
  std::atomic<bool> clients_done{false};
  // Saves without pause to compete with the contracts for the cache file and the state, as the
  // daemon's own refresher may.
  std::thread refresher([&] {
    while (!clients_done.load()) save_cache();
  });
  constexpr int kClients = 4;
  constexpr int kRequests = 200;
  // One list per client, sized before the threads start, so that each thread appends to its own
  // list and no lock is needed.
  std::vector<std::vector<long long>> sequences(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        SendCheck reply([this] { return testing::marked_sequence(); });
        contract(reply);
        // A reply that was not deferred is complete when the handler returns, and nobody else will
        // report it as sent.
        if (!reply.deferred) reply.sent_now();
        auto [sequence, in_file] = reply.wait_sent();
        EXPECT_LE(sequence, in_file) << "sent before the mark covered it";
        sequences[c].push_back(sequence);
      }
    });
  }
  for (auto& client : clients) client.join();
  clients_done = true;
  refresher.join();
  std::vector<long long> all;
  for (const auto& own : sequences) all.insert(all.end(), own.begin(), own.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal numbers are neighbours, so one pass over the list finds a number given to
  // two clients.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a sequence handed out twice";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kClients * kRequests));
  // 41 before the start plus 4 * 200 contracts gives 841. No number was skipped, although
  // reservations cover whole blocks.
  EXPECT_EQ(cache_file()["contract_sequence"], 41 + kClients * kRequests);
}

TEST_F(ContractTest, WithoutContractLinesOnlyTheTransitionsAreLogged) {
  settings().LOG_CONTRACTS = false;
  // Five contracts but four events, as the second repeats the first one's mode and reason.
  EXPECT_EQ(logged_events_of_five_contracts(), std::vector<std::string>(4, "mode_transition"));
  // From 41 to 46: switching the log lines off must not stop the numbering.
  EXPECT_EQ(contract_sequence(), 46);
}

TEST_F(ContractTest, ModeTransitionOnlyWhenModeOrReasonChanges) {
  // A transition is logged ahead of the contract that caused it. The fourth contract stays in
  // REJOIN and still logs one, because a change of reason is enough.
  EXPECT_EQ(logged_events_of_five_contracts(),
            (std::vector<std::string>{"mode_transition", "contract_served", "contract_served", "mode_transition",
                                      "contract_served", "mode_transition", "contract_served", "mode_transition",
                                      "contract_served"}));
  auto transitions = logged("mode_transition");
  ASSERT_EQ(transitions.size(), 4u);
  const std::vector<const char*> expected = {
      R"({"previous_mode":null,"previous_reason":null,"mode":"LIVE","reason":"fresh_api_sync",
          "safe_to_consume":true,"source_authority":"pelk_api_core","local_role":"contract_enforcement_layer"})",
      R"({"previous_mode":"LIVE","previous_reason":"fresh_api_sync","mode":"REJOIN",
          "reason":"guarded_recovery_after_stale_holdover","safe_to_consume":true})",
      R"({"previous_mode":"REJOIN","previous_reason":"guarded_recovery_after_stale_holdover","mode":"REJOIN",
          "reason":"controlled_rejoin_slew_active"})",
      R"({"previous_mode":"REJOIN","previous_reason":"controlled_rejoin_slew_active","mode":"FAIL_CLOSED",
          "reason":"quota_exhausted","safe_to_consume":false})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    expect_members(Doc::parse(transitions[i].dump()), Doc::parse(expected[i]));
  }
}

// Real monotonic clock: /now and /contract from several threads at once, starting
// with a model behind the floor. Within each thread served times never decrease,
// and in sequence order the contracts' times never decrease either.
TEST_F(ContractTest, ServeFloorHoldsAcrossEndpointsAndThreads) {
  // Time has to pass for this test, so the monotonic clock is released first and the anchor is
  // then taken from its real reading.
  set_test_mono(std::nullopt);
  _state.sync.cache = Json::parse(R"({"pelk_time":"2026-01-01T00:00:00.000000Z"})");
  _state.sync.last_ok = "2025-12-31T23:59:59.000000+00:00";
  _state.clock.anchor_mono = mono_now();
  _state.clock.anchor_pelk_epoch = testing::kT;
  _state.clock.anchor_utc_epoch = testing::kT - 10.0;
  // 20 ms ahead of the model, so the earliest requests are served the floor until the model
  // catches up. That stretch is where a time below the floor would show.
  _state.clock.last_served_epoch = testing::kT + 0.02;

  constexpr int kThreads = 4;
  constexpr int kRequests = 150;
  std::vector<std::vector<std::string>> times(kThreads);
  std::vector<std::vector<std::pair<long long, std::string>>> contracts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Even threads ask /now and odd ones /contract, two of each, so both endpoints have to
        // share one floor.
        Doc doc = Doc::parse(testing::call_handler(t % 2 == 0 ? now : contract).body);
        times[t].push_back(doc["pelk_time"].get<std::string>());
        if (t % 2 == 1) contracts[t].emplace_back(doc["monotonic_sequence"].get<long long>(), times[t].back());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::pair<long long, std::string>> by_sequence;
  for (int t = 0; t < kThreads; ++t) {
    // Comparing texts is enough because the timestamps have one format and a fixed width, so
    // alphabetical order is time order.
    EXPECT_TRUE(std::is_sorted(times[t].begin(), times[t].end())) << "thread " << t;
    EXPECT_GE(times[t].front(), "2026-01-01T00:00:00.020000Z") << "never below the starting floor";
    by_sequence.insert(by_sequence.end(), contracts[t].begin(), contracts[t].end());
  }
  std::vector<std::string> logged_ids;
  for (const auto& line : logged("contract_served")) logged_ids.push_back(line["request_id"].get<std::string>());
  EXPECT_EQ(logged_ids.size(), static_cast<std::size_t>(kThreads / 2 * kRequests));
  // The request ids are padded with zeros to 16 digits, which makes their text order the order of
  // the sequence numbers. Log lines written out of turn would break it.
  EXPECT_TRUE(std::is_sorted(logged_ids.begin(), logged_ids.end())) << "contract_served lines in sequence order";
  std::sort(by_sequence.begin(), by_sequence.end());
  ASSERT_EQ(by_sequence.size(), static_cast<std::size_t>(kThreads / 2 * kRequests));
  for (std::size_t i = 0; i < by_sequence.size(); ++i) {
    // The fixture's sequence starts at zero, so the 300 contracts must carry 1 to 300 without a
    // gap or a repeat.
    EXPECT_EQ(by_sequence[i].first, static_cast<long long>(i) + 1);
    if (i > 0) {
      // Equal times are allowed: neighbouring contracts can both be served the floor, or fall
      // within the same microsecond.
      EXPECT_LE(by_sequence[i - 1].second, by_sequence[i].second) << "sequence " << i + 1;
    }
  }
}

}  // namespace
}  // namespace pelkd
