/*
 * Checks the JSON documents that the health and status handlers build from the daemon's global
 * state, settings and pinned clocks. The tests arrange those globals directly, call a handler
 * through get, which also checks the reply's form, and compare either the whole document or chosen
 * members. Both handlers read the same state, but health can change it: it finalises a slew whose
 * end has passed, so the order of the two calls matters. The last test holds both to leaving no
 * trace of a client serve.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/health.hpp"

namespace pelkd {
namespace {

using Doc = nlohmann::json;

// The expected cache ages hold only while this equals the last good sync that anchored_live_state
// records; the rows expect the same instant as last_sync.
constexpr std::int64_t kLastOkUs = 1741944400100000;  // 2025-03-14T09:26:40.100000Z

// Moves the wall clock so that the last good sync is this many seconds old.
void set_age(double seconds) { set_test_wall_us(kLastOkUs + std::llround(seconds * 1e6)); }

class HealthStatusTest : public testing::DaemonTest {
 protected:
  // Live: synced 12.5 s ago, model anchored at mono 987.5.
  void live_state() {
    testing::anchored_live_state();
    // The fraction is 1/16, which a double holds exactly, so both the text comparison and the
    // later equality check are exact.
    _state.clock.last_served_epoch = 1741944412.0625;
    // Puts the wall clock at 1741944412.6, 12.5 s after the last good sync.
    set_age(12.5);
  }

  // One request; checks the reply form and returns the parsed document.
  static Doc get(Handler handler) {
    testing::Reply reply = testing::call_handler(handler);
    EXPECT_EQ(reply.content_type, "application/json");
    // Parsing sorts the keys and merges duplicates, so dumping again gives one canonical text;
    // stray whitespace, unsorted or repeated keys, or raw non-ASCII bytes in the body make the two
    // differ.
    EXPECT_EQ(reply.body, Doc::parse(reply.body).dump(-1, ' ', true) + "\n") << "compact, sorted, ASCII, final LF";
    return Doc::parse(reply.body);
  }
};

// Compares only the members named in the expected text; others in the reply are ignored. A failed
// ASSERT leaves this helper alone, and the calling test runs on.
void expect_members(const Doc& actual, const char* expected_text) {
  Doc expected = Doc::parse(expected_text);
  for (const auto& [key, value] : expected.items()) {
    // Must come before the lookup: operator[] on a const document has no defined result for a
    // missing key.
    ASSERT_TRUE(actual.contains(key)) << key;
    // Compares the dumped text because JSON equality treats 30 and 30.0 as the same number, while
    // their text differs.
    EXPECT_EQ(actual[key].dump(), value.dump()) << key;
  }
}

TEST_F(HealthStatusTest, FreshDaemonIsWarmingWithNulls) {
  Doc health_doc = get(health);
  // Whole-document equality, so a member added to or dropped from the reply fails here.
  EXPECT_EQ(health_doc, Doc::parse(R"({
    "service": "pelkd", "status": "warming", "mode": "daemon", "last_sync": null, "last_error": null,
    "next_poll_at": null,
    "holdover_since": null, "quota_status": "ok", "requests_used": 0, "requests_limit": 100000,
    "config_source": "/etc/pelk/daemon.env", "config_present": false, "api_key_present": false,
    "poll_interval_seconds": 30.0, "backoff_sec": 30.0, "has_cache": false, "cache_age_sec": null,
    "holdover_active": false, "slew_active": false, "slew_remaining_sec": 0.0, "last_served_epoch": null,
    "now": "2026-01-01T00:00:00.000000+00:00", "wall_clock_behind": false, "segment": "unavailable"
  })"));
  // The equality above would accept 30 for 30.0; this pins the floating-point form on the wire.
  expect_members(health_doc, R"({"poll_interval_seconds": 30.0, "backoff_sec": 30.0, "slew_remaining_sec": 0.0})");

  Doc status_doc = get(status);
  EXPECT_EQ(status_doc, Doc::parse(R"({
    "version": "1.1.3-rc5-oskel-witness-validity-deadband-observability-fix", "status": "warming",
    "quota_status": "ok", "requests_used": 0, "requests_limit": 100000,
    "config_source": "/etc/pelk/daemon.env", "config_present": false, "api_key_present": false,
    "poll_interval_seconds": 30.0, "next_poll_seconds": 30.0, "last_sync": null, "last_error": null,
    "cache_present": false, "usage_period_start": null
  })"));
  expect_members(status_doc, R"({"poll_interval_seconds": 30.0, "next_poll_seconds": 30.0})");
}

struct DocumentCase {
  const char* name;
  // Runs after SetUp and live_state, so it needs to change only what sets the row apart.
  std::function<void()> arrange;
  // An empty object checks no member, though get still checks the reply's form.
  const char* health;  // members that must match exactly
  const char* status;
};

std::vector<DocumentCase> document_cases() {
  return {
      {"live with an idle client polls at the idle interval", [] { settings().IDLE_REFRESH_SEC = 20.0; },
       R"({"status":"live","holdover_active":false,"holdover_since":null,"poll_interval_seconds":20.0,
           "has_cache":true,"cache_age_sec":12.5,"last_served_epoch":1741944412.0625,
           "last_sync":"2025-03-14T09:26:40.100000+00:00"})",
       R"({"status":"live","poll_interval_seconds":20.0,"cache_present":true})"},
      {"a client seen exactly the idle time ago is still active",
       [] {
         settings().ACTIVE_REFRESH_SEC = 12.0;
         // With the monotonic clock at 1000.0 the hit is 60 s old, right on the boundary, so the
         // active interval of 12.0 applies and not the idle one.
         _state.poll.last_client_hit_monotonic = 940.0;
       },
       R"({"poll_interval_seconds":12.0})", R"({"poll_interval_seconds":12.0})"},
      {"holdover polls at the retry interval", [] { set_age(100.0); },
       R"({"status":"holdover","holdover_active":true,"holdover_since":"2025-03-14T09:26:40.100000+00:00",
           "last_sync":"2025-03-14T09:26:40.100000+00:00","poll_interval_seconds":10.0,"cache_age_sec":100.0})",
       R"({"status":"holdover","poll_interval_seconds":10.0})"},
      {"holdover without a last good sync", [] { _state.sync.last_ok.reset(); },
       R"({"status":"holdover","holdover_active":true,"holdover_since":null,"last_sync":null,
           "cache_age_sec":null})",
       R"({"status":"holdover","last_sync":null})"},
      {"exhausted quota is an error on health only",
       [] {
         // The flag and the text are separate fields, so the row sets both to describe one
         // consistent state.
         _state.quota.quota_exhausted = true;
         _state.quota.quota_status = "exhausted";
         _state.quota.requests_used = 100000;
       },
       R"({"status":"error","quota_status":"exhausted","requests_used":100000})",
       R"({"status":"live","quota_status":"exhausted","requests_used":100000})"},
      {"slew in progress", [] {
         _state.clock.slew_total_sec = 5.0;
         _state.clock.slew_start_mono = 987.5;
         // At mono 1000.0 there are 10.0004 s left, which three-decimal rounding reports as 10.0.
         _state.clock.slew_end_mono = 1010.0004;
         // Total offset over duration: 1010.0004 - 987.5 = 22.5004 s.
         _state.clock.slew_rate = 5.0 / 22.5004;
       },
       R"({"status":"slewing","slew_active":true,"slew_remaining_sec":10.0,"cache_age_sec":12.5})",
       R"({"status":"slewing"})"},
      {"ages rounded to three decimals", [] { set_age(12.3456); }, R"({"cache_age_sec":12.346})", "{}"},
      {"config present only for exactly 1", [] { settings().CONFIG_PRESENT = "true"; },
       R"({"config_present":false})", R"({"config_present":false})"},
      {"config present, key present, own config path",
       [] {
         settings().CONFIG_PRESENT = "1";
         settings().API_KEY_PRESENT = true;
         settings().CONFIG_FILE = "/srv/pelk.env";
       },
       R"({"config_present":true,"api_key_present":true,"config_source":"/srv/pelk.env"})",
       R"({"config_present":true,"api_key_present":true,"config_source":"/srv/pelk.env"})"},
      {"last error, backoff and usage period",
       [] {
         _state.error.last_error = "http_503";
         // One field under two names: health shows it as backoff_sec, status as next_poll_seconds.
         _state.poll.backoff = 10.0;
         _state.quota.usage_period_start = "2025-03-01T00:00:00+00:00";
       },
       R"({"last_error":"http_503","backoff_sec":10.0})",
       R"({"last_error":"http_503","next_poll_seconds":10.0,"usage_period_start":"2025-03-01T00:00:00+00:00"})"},
  };
}

// Each row starts from the live state (age 12.5 s, mono 1000.0, no client yet).
TEST_F(HealthStatusTest, DocumentsFollowModeQuotaAndSettings) {
  for (const DocumentCase& c : document_cases()) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp once per test, not per row; without this call one row's settings and
    // state would carry over into the next.
    SetUp();
    live_state();
    c.arrange();
    // Status goes first because health may finalise a slew and so alter the state that status
    // would report.
    expect_members(get(status), c.status);
    expect_members(get(health), c.health);
  }
}

TEST_F(HealthStatusTest, EndedSlewIsSlewingOnStatusUntilHealthFinalisesIt) {
  live_state();
  _state.clock.slew_total_sec = 2.5;
  _state.clock.slew_start_mono = 987.5;
  // Ended 2.5 s before the pinned mono 1000.0, with the full offset applied: 10 s at 0.25 is 2.5
  // s.
  _state.clock.slew_end_mono = 997.5;
  _state.clock.slew_rate = 0.25;

  EXPECT_EQ(get(status)["status"], "slewing");
  EXPECT_EQ(_state.clock.slew_end_mono, 997.5) << "status finalises nothing";
  expect_members(get(health), R"({"status":"live","slew_active":false,"slew_remaining_sec":0.0})");
  // The new anchor sits at the slew's end, not at the time of the request, 1000.0.
  EXPECT_EQ(_state.clock.anchor_mono, 997.5);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, 1741944412.625);
  // Same request as the first one; the answer differs only because health changed the shared state
  // in between.
  EXPECT_EQ(get(status)["status"], "live");
}

TEST_F(HealthStatusTest, NeitherCountsAsClientActivity) {
  get(health);
  get(status);
  live_state();
  // An age of 100 s means holdover, when a contract serve would wake the refresher; these two
  // requests must not.
  set_age(100.0);
  get(health);
  get(status);
  EXPECT_FALSE(_state.poll.last_client_hit_monotonic.has_value());
  EXPECT_FALSE(_state.poll.refresh_wake_reason.has_value());
  EXPECT_FALSE(_wake_refresher.is_set());
  EXPECT_EQ(contract_sequence(), 0);
  // Still the value live_state stored, so neither reply was recorded as a serve.
  EXPECT_EQ(_state.clock.last_served_epoch, 1741944412.0625);
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace pelkd
