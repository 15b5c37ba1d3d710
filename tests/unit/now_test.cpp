/*
 * Runs the now handler against a daemon state set up by hand and checks the reply, the state it
 * leaves behind and its effect on the refresher. A test fills the global _state, mostly through
 * live_state, moves the fixture's wall or monotonic clock where needed, then calls the handler
 * through get or get_doc. The order matters: SetUp restores the starting state, live_state fills
 * the sample and the anchors, and changes particular to a case come after that. Two tests call
 * SetUp again midway so that one situation does not leak into the next.
 */
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/now.hpp"

namespace pelkd {
namespace {

using Doc = nlohmann::json;

class NowTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The process id keeps test processes that run at the same time from sharing one cache file.
    cache_path_ = std::filesystem::path(::testing::TempDir()) / ("pelkd_now_" + std::to_string(getpid()) + ".json");
    // A file left by an earlier process with the same id would make the check that now writes no
    // cache file fail.
    std::filesystem::remove(cache_path_);
    settings().CACHE_FILE = cache_path_.string();
  }

  // Live: last good sync 12.5 s ago; the model gives T + 20.0 (PELK) and T + 10.0
  // (UTC) at mono 1000.0.
  void live_state(Json sample) {
    _state.sync.cache = std::move(sample);
    _state.sync.last_ok = "2025-12-31T23:59:47.500000+00:00";
    _state.clock.anchor_pelk_epoch = testing::kT + 10.0;
    _state.clock.anchor_utc_epoch = testing::kT;
    // The anchor lies 10 s before the monotonic time 1000.0, so both clocks have run 10 s past
    // their anchor values: T + 10 becomes T + 20 and T becomes T + 10.
    _state.clock.anchor_mono = 990.0;
  }

  // Calls the handler once and checks what all its replies share, the content type and the closing
  // newline. These are EXPECT checks, so a failure is recorded and the caller still gets the
  // reply.
  testing::Reply get() {
    testing::Reply reply = testing::call_handler(now);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body.back(), '\n');
    return reply;
  }
  Doc get_doc() { return Doc::parse(get().body); }

  std::filesystem::path cache_path_;
};

TEST_F(NowTest, SamplePassesThroughWithDaemonMembersSortedAndEscaped) {
  // The sample brings its own confidence, quota_status, daemon_mode and requests_used, which must
  // give way to the daemon's values, while zeta and extra must come through with their content
  // unchanged.
  live_state(Json::parse(R"({
    "pelk_time": "2025-12-31T23:59:47.000000Z", "utc_time": "2025-12-31T23:59:37.000000Z",
    "source": "pelk-api", "zeta": "gr\u00fc\u00df \u2713 \ud834\udd1e",
    "extra": {"b": [1, {"z": true, "y": null}], "a": 2.5},
    "confidence": 0.3, "quota_status": "bogus", "daemon_mode": "bogus", "requests_used": -1
  })"));
  _state.quota.requests_used = 7;
  _state.quota.quota_status = "warning";
  // The whole text is compared because parsing it would hide the member order, the ASCII escapes
  // and the difference between 1.0 and 1.
  EXPECT_EQ(get().body,
            R"({"confidence":1.0,"daemon_cache_age_sec":12.5,"daemon_last_ok":"2025-12-31T23:59:47.500000+00:00",)"
            R"("daemon_mode":"live","daemon_slew_remaining_sec":0.0,"extra":{"a":2.5,"b":[1,{"y":null,"z":true}]},)"
            R"("pelk_time":"2026-01-01T00:00:20.000000Z","quota_status":"warning","requests_limit":100000,)"
            R"("requests_used":7,"source":"pelk-api|daemon_live","utc_time":"2026-01-01T00:00:10.000000Z",)"
            R"("zeta":"gr\u00fc\u00df \u2713 \ud834\udd1e"})"
            "\n");
  // The floor remembers the PELK time that was served, T + 20, and not the UTC time.
  EXPECT_EQ(*_state.clock.last_served_epoch, testing::kT + 20.0);
}

TEST_F(NowTest, ConfidenceAndSourceFollowTheDaemonMode) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // A JSON object with just the members this row is about; other members of the reply are not
    // compared.
    const char* expected;
  };
  // Rows that change the wall clock capture this to reach the fixture; the others touch only the
  // global _state. With the wall clock at T + 40 the last good sync is 12.5 + 40 = 52.5 s old.
  const std::vector<Case> cases = {
      {"live", [] {}, R"({"daemon_mode":"live","confidence":1.0,"source":"unknown|daemon_live"})"},
      {"holdover after the threshold", [this] { set_wall(testing::kT + 40.0); },
       R"({"daemon_mode":"holdover","confidence":0.5,"source":"unknown|daemon_holdover",
           "daemon_cache_age_sec":52.5})"},
      {"holdover without a last good sync", [] { _state.sync.last_ok.reset(); },
       R"({"daemon_mode":"holdover","confidence":0.5,"daemon_last_ok":null,"daemon_cache_age_sec":null})"},
      {"slewing gives no confidence and the time left",
       [] {
         _state.clock.slew_total_sec = 2.5;
         _state.clock.slew_start_mono = 990.0;
         // At monotonic 1000.0 there are 12.3456 s left, which the reply rounds to 12.346.
         _state.clock.slew_end_mono = 1012.3456;
         _state.clock.slew_rate = 2.5 / 22.3456;
       },
       R"({"daemon_mode":"slewing","confidence":0.0,"source":"unknown|daemon_slewing",
           "daemon_slew_remaining_sec":12.346})"},
      {"slew ending exactly now is finalised first",
       [] {
         _state.clock.slew_total_sec = 2.5;
         _state.clock.slew_start_mono = 990.0;
         // The slew ends at the very instant of the request, so it counts as finished: the whole
         // 2.5 s is added to both clocks, giving T + 22.5 and T + 12.5, and the mode is live
         // again.
         _state.clock.slew_end_mono = 1000.0;
         _state.clock.slew_rate = 0.25;
       },
       R"({"daemon_mode":"live","confidence":1.0,"daemon_slew_remaining_sec":0.0,
           "pelk_time":"2026-01-01T00:00:22.500000Z","utc_time":"2026-01-01T00:00:12.500000Z"})"},
      {"ages rounded to three decimals", [this] { set_wall(testing::kT + 0.0004); },
       R"({"daemon_cache_age_sec":12.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    live_state(Json::object());
    // Runs after live_state because a row may overwrite what that has set, such as last_ok.
    c.arrange();
    Doc doc = get_doc();
    Doc expected = Doc::parse(c.expected);
    // Compares the written forms, since as JSON numbers 1 and 1.0 would be equal. A missing member
    // makes at throw, which fails the test.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(doc.at(key).dump(), value.dump()) << key;
  }
  EXPECT_FALSE(_state.clock.slew_end_mono.has_value()) << "the last row's slew was finalised";
}

TEST_F(NowTest, JoinedSourceUsesTextOrUnknownForEmptyValues) {
  struct Case {
    const char* sample;
    const char* source;
  };
  // Null, the empty text, false, zero and empty containers all count as no source and give
  // unknown.
  for (const Case& c : std::vector<Case>{
           {R"({})", "unknown|daemon_live"},
           {R"({"source":null})", "unknown|daemon_live"},
           {R"({"source":""})", "unknown|daemon_live"},
           {R"({"source":false})", "unknown|daemon_live"},
           {R"({"source":0})", "unknown|daemon_live"},
           {R"({"source":0.0})", "unknown|daemon_live"},
           {R"({"source":[]})", "unknown|daemon_live"},
           {R"({"source":{}})", "unknown|daemon_live"},
           {R"({"source":"pelk-api"})", "pelk-api|daemon_live"},
           // A source that is not a text is written in its compact, sorted JSON form.
           {R"({"source":7})", "7|daemon_live"},
           {R"({"source":true})", "true|daemon_live"},
           {R"({"source":["a",1]})", R"(["a",1]|daemon_live)"},
           {R"({"source":{"b":1,"a":"x"}})", R"({"a":"x","b":1}|daemon_live)"},
       }) {
    EXPECT_EQ(joined_source(Json::parse(c.sample), "live"), c.source) << c.sample;
  }
}

TEST_F(NowTest, NoTimeAnswersNoCacheYetAndWakesTheRefresher) {
  EXPECT_EQ(get().body, "{\"now\":\"2026-01-01T00:00:00.000000+00:00\",\"status\":\"no_cache_yet\"}\n");
  // A request that finds no time to serve asks for an early poll and leaves its reason for the
  // refresher.
  EXPECT_EQ(_state.poll.refresh_wake_reason, "client_now");
  EXPECT_TRUE(_wake_refresher.is_set());
  EXPECT_EQ(_state.poll.last_client_hit_monotonic, 1000.0);

  SetUp();  // a sample but no anchor
  _state.sync.cache = Json::parse(R"({"source":"pelk-api"})");
  EXPECT_EQ(get_doc()["status"], "no_cache_yet");

  SetUp();  // an anchor but no sample: no time is served and the floor stays unset
  live_state(Json::object());
  // live_state was called for its anchors; taking the sample away again leaves a clock model with
  // nothing to serve.
  _state.sync.cache.reset();
  EXPECT_EQ(get_doc()["status"], "no_cache_yet");
  EXPECT_FALSE(_state.clock.last_served_epoch.has_value());
}

TEST_F(NowTest, ServeFloorHoldsTimeAndKeepsTheDifference) {
  live_state(Json::object());
  // The model gives T + 20.0, half a second behind this floor. The PELK time is held at T + 20.5
  // and the UTC time is raised by the same 0.5 s, so the two stay 10 s apart.
  _state.clock.last_served_epoch = testing::kT + 20.5;
  Doc behind = get_doc();
  EXPECT_EQ(behind["pelk_time"], "2026-01-01T00:00:20.500000Z");
  EXPECT_EQ(behind["utc_time"], "2026-01-01T00:00:10.500000Z");
  EXPECT_EQ(*_state.clock.last_served_epoch, testing::kT + 20.5);

  // One second later the model gives T + 21.0, which has passed the floor, so the model's time is
  // served and the floor moves up to it.
  set_mono(1001.0);
  Doc ahead = get_doc();
  EXPECT_EQ(ahead["pelk_time"], "2026-01-01T00:00:21.000000Z");
  EXPECT_EQ(*_state.clock.last_served_epoch, testing::kT + 21.0);
}

TEST_F(NowTest, LeavesSequenceLogAndCacheFileAlone) {
  live_state(Json::object());
  // Starts from a known number, so that a sequence number used up by the request would show as 6.
  testing::restore_sequence(5);
  get();
  EXPECT_EQ(contract_sequence(), 5);
  EXPECT_TRUE(logged().empty());
  EXPECT_FALSE(std::filesystem::exists(cache_path_));
  EXPECT_FALSE(_wake_refresher.is_set()) << "a sync 12.5 s old needs no early poll";
  EXPECT_EQ(_state.poll.last_client_hit_monotonic, 1000.0);
}

}  // namespace
}  // namespace pelkd
