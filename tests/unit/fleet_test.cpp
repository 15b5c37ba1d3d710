// Many daemons on one key: a shared cache's age, a site daemon's verdict, and the
// spread of the poll schedule.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/daemon_routes.hpp"
#include "pelkd/service/site_time.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/fetch_frame.hpp"
#include "pelkd/sync/refresher.hpp"
#include "pelkd/sync/reply_age.hpp"
#include "pelkd/sync/site_verdict.hpp"

namespace pelkd {
namespace {

using Strings = std::vector<std::string>;

// The result pairs the age in microseconds with the resolution of the field it came from. Age
// alone counts whole seconds, so "5" gives 5000000 with a resolution of 1000000. A fine age of
// "5.123" gives 5123000 with 1000, because three decimals resolve one millisecond.
TEST(ReplyAge, ReadsAgeAndAFineAgeThatAgreesWithIt) {
  struct Row {
    const char* name;
    Strings ages, fines;
    std::optional<ReplyAge> expected;
  };
  // No age field gives nullopt, which stays distinct from an age of zero. A fine age may reach the
  // very end of Age's second: 6.000 still agrees with an Age of 5. Without decimals it adds no
  // precision, so the resolution stays one second.
  for (const Row& r : std::vector<Row>{
           {"no age fields: made on arrival", {}, {}, std::nullopt},
           {"Age alone, whole seconds", {"5"}, {}, ReplyAge{5000000, 1000000}},
           {"Age zero", {"0"}, {}, ReplyAge{0, 1000000}},
           {"two Age fields alike", {"7", "7"}, {}, ReplyAge{7000000, 1000000}},
           {"fine age in milliseconds", {"5"}, {"5.123"}, ReplyAge{5123000, 1000}},
           {"fine age at the top of Age's second", {"5"}, {"6.000"}, ReplyAge{6000000, 1000}},
           {"fine age in whole seconds", {"5"}, {"5"}, ReplyAge{5000000, 1000000}},
           {"largest age", {"86400"}, {}, ReplyAge{86400000000LL, 1000000}},
       }) {
    EXPECT_EQ(reply_age(r.ages, r.fines), r.expected) << r.name;
  }
}

TEST(ReplyAge, HostileAgeFieldsFailThePoll) {
  struct Row {
    const char* name;
    Strings ages, fines;
  };
  // The limits are tight against the accepted rows: 86400 passes there and 86401 fails here. Form
  // counts as well as value, so ten digits are refused although they spell 5. Repeated fields pass
  // only when they agree, and a fine age needs an Age to be checked against.
  for (const Row& r : std::vector<Row>{
           {"negative", {"-1"}, {}},
           {"huge", {"1e30"}, {}},
           {"beyond a day", {"86401"}, {}},
           {"many digits", {"0000000005"}, {}},
           {"text", {"old"}, {}},
           {"empty", {""}, {}},
           {"a list in one field", {"5, 6"}, {}},
           {"spaces the client did not take off", {" 7"}, {}},
           {"a fraction in Age", {"5.5"}, {}},
           {"two Age fields that disagree", {"5", "6"}, {}},
           {"a fine age far above Age", {"5"}, {"9.500"}},
           {"a fine age far below Age", {"5"}, {"4.100"}},
           {"a fine age without Age", {}, {"5.123"}},
           {"a negative fine age", {"0"}, {"-0.001"}},
           {"a fine age finer than microseconds", {"5"}, {"5.1234567"}},
           {"a fine age with a bare point", {"5"}, {"5."}},
           {"two fine ages that disagree", {"5"}, {"5.100", "5.200"}},
       }) {
    try {
      reply_age(r.ages, r.fines);
      ADD_FAILURE() << r.name << ": accepted";
    } catch (const SyncFailure& failure) {
      // Every row must give this one kind, so a poll that fails for another reason does not pass
      // as a refused age.
      EXPECT_EQ(failure.kind, FailureKind::kInvalidAge) << r.name;
    }
  }
}

TEST(ReplyAge, CrossesTheFrameAsACheckedField) {
  // The age is the last member of the reply but crosses as the third field of the message, after
  // status and body.
  HttpsReply sent{200, "{}", std::string("3"), std::nullopt, ReplyAge{5123000, 1000}};
  HttpsReply got = read_outcome(encode_reply(sent));
  EXPECT_EQ(got.age, sent.age);
  EXPECT_EQ(got.retry_after, "3");
  EXPECT_FALSE(read_outcome(encode_reply({200, "{}", std::nullopt})).age);
  // The field holds the age and its resolution, parted by one space, as in "5123000 1000". Refused
  // are a negative or far too large age, a resolution of zero or above one second, a missing or
  // unreadable resolution, and a leading space.
  for (const char* field : {"-1 1000", "5 0", "5 2000000", "5", "5 x", "99999999999999 1000", " 5 1000"}) {
    EXPECT_THROW(read_outcome(encode_message(kTagReply, {"200", "{}", field})), SyncFailure) << field;
  }
}

TEST(SiteVerdict, OnlyALiveSafeSiteWithAReadableBoundIsTaken) {
  auto site = [](Json verdict) {
    return Json{{"pelk_time", "2026-01-01T00:00:37Z"}, {"utc_time", "2026-01-01T00:00:00Z"}, {kSiteMember, verdict}};
  };
  Json live = {{kSiteMode, "LIVE"},         {kSiteReason, "fresh_api_sync"},
               {kSiteSafeToConsume, true},  {kSiteUncertaintyMs, 12.5},
               {kSiteValidUntil, "2026-01-01T00:00:30.000000Z"}};
  // Copies the good verdict and changes one member, so a row's failure can come only from that
  // member.
  auto with = [&](const char* name, Json value) {
    Json v = live;
    v[name] = value;
    return site(v);
  };
  Json without_bound = live;
  without_bound.erase(kSiteUncertaintyMs);
  Json from_upstream = site(live);
  from_upstream.erase(kSiteMember);
  // A sample without the site member is no error: it gives an empty result, and the caller can
  // treat it as coming straight from upstream.
  EXPECT_FALSE(site_verdict(from_upstream));
  std::optional<SiteVerdict> taken = site_verdict(site(live));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->uncertainty_ms, 12.5);
  // The window is 30 s from utc_time to valid_until, less the 12.5 ms bound: 29.9875 s. The site's
  // clock may be off by that bound, so the verdict is trusted for that much less.
  EXPECT_DOUBLE_EQ(taken->valid_for_sec, 30.0 - 0.0125);  // to valid_until from utc_time, less the bound
  Json without_utc = site(live);
  without_utc.erase("utc_time");
  struct Row {
    const char* name;
    Json sample;
    FailureKind kind;
  };
  // Two kinds are told apart. kSiteNotLive covers a mode other than LIVE or a safe flag other than
  // a real true, so a null mode and the text "true" land there too. kSiteVerdictInvalid covers a
  // bound, a time or a shape that cannot be used. A list is refused even when its one element is a
  // good verdict.
  for (const Row& r : std::vector<Row>{
           {"holdover, though safe", with(kSiteMode, "HOLDOVER"), FailureKind::kSiteNotLive},
           {"rejoin", with(kSiteMode, "REJOIN"), FailureKind::kSiteNotLive},
           {"live but not safe", with(kSiteSafeToConsume, false), FailureKind::kSiteNotLive},
           {"safe given as text", with(kSiteSafeToConsume, "true"), FailureKind::kSiteNotLive},
           {"no mode", with(kSiteMode, nullptr), FailureKind::kSiteNotLive},
           {"negative bound", with(kSiteUncertaintyMs, -1.0), FailureKind::kSiteVerdictInvalid},
           {"NaN bound", with(kSiteUncertaintyMs, std::nan("")), FailureKind::kSiteVerdictInvalid},
           {"huge bound", with(kSiteUncertaintyMs, 1e300), FailureKind::kSiteVerdictInvalid},
           {"bound as text", with(kSiteUncertaintyMs, "12.5"), FailureKind::kSiteVerdictInvalid},
           {"null bound", with(kSiteUncertaintyMs, nullptr), FailureKind::kSiteVerdictInvalid},
           {"no bound", site(without_bound), FailureKind::kSiteVerdictInvalid},
           {"no valid_until", with(kSiteValidUntil, nullptr), FailureKind::kSiteVerdictInvalid},
           {"valid_until without an offset", with(kSiteValidUntil, "2026-01-01T00:00:30"),
            FailureKind::kSiteVerdictInvalid},
           {"no utc_time", without_utc, FailureKind::kSiteVerdictInvalid},
           {"not an object", site("LIVE"), FailureKind::kSiteVerdictInvalid},
           {"a list", site(Json::array({live})), FailureKind::kSiteVerdictInvalid},
       }) {
    try {
      site_verdict(r.sample);
      ADD_FAILURE() << r.name << ": accepted";
    } catch (const SyncFailure& failure) {
      EXPECT_EQ(failure.kind, r.kind) << r.name;
    }
  }
}

TEST(PollSpread, StaysWithinTenPercentTheLiveValidityAndTheFloor) {
  struct Row {
    const char* name;
    double interval, spread, live_valid, expected;
  };
  // The spread moves the interval by up to a tenth: 30 s becomes 33 or 27, and a spread of 5 is
  // cut to 1. Lengthening stops at the live validity, so 44 s gives 45 and not 48.4. An interval
  // already past the validity is not pulled back to it: 60 s stays 60 at most and can shrink to
  // 54. The floor is applied to the shortened value.
  for (const Row& r : std::vector<Row>{
           {"no spread", 30.0, 0.0, 45.0, 30.0},
           {"longest", 30.0, 1.0, 45.0, 33.0},
           {"shortest", 30.0, -1.0, 45.0, 27.0},
           {"a spread beyond one counts as one", 30.0, 5.0, 45.0, 33.0},
           {"never past the live validity", 44.0, 1.0, 45.0, 45.0},
           {"an interval beyond the validity only shortens", 60.0, 1.0, 45.0, 60.0},
           {"an interval beyond the validity, shortest", 60.0, -1.0, 45.0, 54.0},
           {"never below the floor", kPollFloorSec, -1.0, 45.0, kPollFloorSec},
       }) {
    EXPECT_NEAR(spread_interval_sec(r.interval, r.spread, r.live_valid), r.expected, 1e-9) << r.name;
  }
}

// A poll's reply as the helper hands it over, through the daemon's own path.
class FleetPollTest : public testing::FileTest {
 protected:
  // The base set-up comes first because it loads the default settings and creates dir_. Paths set
  // before it would be overwritten, and the polls would then write outside the test's folder.
  void SetUp() override {
    FileTest::SetUp();
    settings().CACHE_FILE = (dir_ / "pelk_cache.json").string();
    settings().USAGE_FILE = (dir_ / "pelk_usage.json").string();
  }

  // Both times name the same instant, with PELK 37 s ahead of UTC. The tests add the same 37 s
  // when they work out the true PELK time.
  static Json sample_made_at(double utc_epoch) {
    return Json{{"pelk_time", iso_from_epoch(utc_epoch + 37.0)}, {"utc_time", iso_from_epoch(utc_epoch)}};
  }

  // Returns whether the reply was applied. The arrival is read from the pinned clocks, so time
  // passes between polls only when a test moves them.
  bool poll(const Json& sample, std::optional<ReplyAge> age = std::nullopt, double latency_ms = 4.0) {
    return apply_reply(kTriggerScheduled, {200, sample.dump(), std::nullopt, std::nullopt, age}, latency_ms, read_instant());
  }

  // Takes the newest failure line, so a test with several failed polls sees the last one. The text
  // is empty when no poll has failed.
  std::string last_error_type() {
    auto failures = logged("api_sync_failure");
    return failures.empty() ? "" : failures.back().value("error_type", "");
  }

  // The result is dereferenced unchecked, so call this only after a poll has anchored the model.
  // With the clock pinned, two calls differ only if the model itself changed.
  static double model_pelk() {
    StateLock hold(StateLock::kNoPublish);
    return *model_epochs(_state.clock, mono_now()).pelk;
  }
  static double bound_ms() {
    StateLock hold(StateLock::kNoPublish);
    return model_uncertainty_ms(_state, read_instant(), settings());
  }
  static DaemonMode mode() {
    StateLock hold(StateLock::kNoPublish);
    return daemon_mode(_state, read_instant(), settings());
  }
};

TEST_F(FleetPollTest, ACachedSampleIsAnchoredAtItsAgeWithTheAgeSpreadInTheBound) {
  struct Row {
    const char* name;
    ReplyAge age;
    double half_spread_ms;  // (resolution + the cache's fetch allowance of 250 ms) / 2
  };
  // The half spreads are (1000 + 250) / 2 = 625 ms and (1 + 250) / 2 = 125.5 ms. A finer field
  // thus removes most of the uncertainty, but not the fetch allowance.
  for (const Row& r : std::vector<Row>{{"Age alone: whole seconds", {20000000, 1000000}, 625.0},
                                       {"a fine age in milliseconds", {20400000, 1000}, 125.5}}) {
    // Drops the previous row's anchor, so the second sample meets a fresh daemon.
    testing::reset_state();
    // The sample is 0.1 s older than its field says: 20.1 s for 20, and 20.5 s for 20.4. In the
    // second row it is the 250 ms allowance that leaves room for this.
    double true_age_sec = static_cast<double>(r.age.age_us) / 1e6 + 0.1;  // within the field's resolution
    ASSERT_TRUE(poll(sample_made_at(testing::kT - true_age_sec), r.age)) << r.name;
    // The model's error against the truth (now), within the share the age adds to the bound.
    double error_ms = (model_pelk() - (testing::kT + 37.0)) * 1000.0;
    EXPECT_LE(std::fabs(error_ms), r.half_spread_ms) << r.name;
    // The 4.0 is poll's default latency in milliseconds, so the bounds come to 629 and 129.5 ms.
    EXPECT_NEAR(bound_ms(), 4.0 + r.half_spread_ms, 0.01) << r.name;
  }
}

TEST_F(FleetPollTest, ASampleOlderThanTheLiveValidityIsAFailedPoll) {
  // The age matches the sample's own time, so the poll fails for being old and not for a
  // disagreement. Nothing was anchored before it, which is why the daemon is still warming.
  ASSERT_FALSE(poll(sample_made_at(testing::kT - 50.0), ReplyAge{50000000, 1000000}));
  EXPECT_EQ(last_error_type(), "StaleSample");
  EXPECT_EQ(mode(), DaemonMode::kWarming);
}

TEST_F(FleetPollTest, ASiteThatLeavesLiveTakesItsDownstreamOutOfLiveAtItsNextPoll) {
  // valid_until lies 45 s ahead and the clocks stand still, so a change of mode can come only from
  // the verdict and not from its expiry.
  auto from_site = [](const char* mode, bool safe, double bound_ms) {
    Json sample = sample_made_at(testing::kT);
    sample[kSiteMember] = {{kSiteMode, mode},
                           {kSiteReason, "r"},
                           {kSiteSafeToConsume, safe},
                           {kSiteUncertaintyMs, bound_ms},
                           {kSiteValidUntil, iso_from_epoch(testing::kT + 45.0)}};
    return sample;
  };
  ASSERT_TRUE(poll(from_site("LIVE", true, 30.0)));
  EXPECT_EQ(mode(), DaemonMode::kLive);
  EXPECT_NEAR(bound_ms(), 34.0, 0.01);  // the site's bound and this daemon's own latency
  double anchored = model_pelk();
  // The site still calls itself safe here; leaving LIVE is enough to fail the poll.
  ASSERT_FALSE(poll(from_site("HOLDOVER", true, 30.0)));
  EXPECT_EQ(last_error_type(), failure_kind_text(FailureKind::kSiteNotLive));
  // Holdover begins at once, without waiting for the last good sample to grow old.
  EXPECT_EQ(mode(), DaemonMode::kHoldover);
  EXPECT_EQ(model_pelk(), anchored);  // the model is left alone
  ASSERT_FALSE(poll(from_site("LIVE", true, -1.0)));
  EXPECT_EQ(last_error_type(), failure_kind_text(FailureKind::kSiteVerdictInvalid));
  // One good poll is enough to come back to LIVE after the two refusals.
  ASSERT_TRUE(poll(from_site("LIVE", true, 30.0)));
  EXPECT_EQ(mode(), DaemonMode::kLive);
}

TEST_F(FleetPollTest, ASitesVerdictThatRunsOutBetweenPollsEndsTheDownstreamsLiveVerdictWithIt) {
  // The site serves 40 s into its live window: its verdict holds 5 s more by its
  // clock, less its 20 ms bound, and less the 4 ms the reply may have been on its way.
  Json sample = sample_made_at(testing::kT);
  sample[kSiteMember] = {{kSiteMode, "LIVE"},
                         {kSiteReason, "fresh_api_sync"},
                         {kSiteSafeToConsume, true},
                         {kSiteUncertaintyMs, 20.0},
                         {kSiteValidUntil, iso_from_epoch(testing::kT + 5.0)}};
  ASSERT_TRUE(poll(sample));
  // 5 s less 0.020 s and 0.004 s leaves 4.976 s. The string must outlive the rows below, which
  // keep pointers into it.
  std::string site_ends = iso_from_epoch(testing::kT + 4.976);
  struct Row {
    const char* name;
    double since_arrival_sec;
    const char* mode;
    const char* valid_until;
  };
  // The end itself still counts as live; one millisecond later does not. The null in the last row
  // means its valid_until is not compared.
  for (const Row& r : std::vector<Row>{{"just before the end", 4.975, "LIVE", site_ends.c_str()},
                                       {"at the end", 4.976, "LIVE", site_ends.c_str()},
                                       {"just after", 4.977, "HOLDOVER", nullptr}}) {
    // Both clocks move by the same amount from their set-up values, so the wall clock shows no
    // jump that could change the verdict by itself.
    set_mono(1000.0 + r.since_arrival_sec);
    set_wall(testing::kT + r.since_arrival_sec);
    // Goes through call_handler, which publishes the state before the handler reads it.
    Json served = Json::parse(testing::call_handler(contract).body);
    EXPECT_EQ(served["mode"], r.mode) << r.name;
    EXPECT_EQ(served["safe_to_consume"], true) << r.name;  // a holdover is safe, as the site's own is
    if (r.valid_until) {
      EXPECT_EQ(served["valid_until"], r.valid_until) << r.name;
    }
  }
}

TEST_F(FleetPollTest, ASiteServesItsModelTimeWithItsBoundAndVerdict) {
  settings().SITE_SOURCE = false;
  for (const Route& route : daemon_routes()) EXPECT_NE(route.path, "/time");
  // Renders straight from the state under its lock, so the test does not depend on the route,
  // which is off here.
  auto served = [] {
    StateLock hold(StateLock::kNoPublish);
    std::string body;
    render_site_time(body, _state, read_instant(), settings());
    return Json::parse(body);
  };
  Json warming = served();
  EXPECT_TRUE(warming["pelk_time"].is_null());
  // A downstream that polls a site before its first sync must get a failed poll, never a time.
  EXPECT_THROW(site_verdict(warming), SyncFailure);

  ASSERT_TRUE(poll(sample_made_at(testing::kT), ReplyAge{0, 1000}, 8.0));
  // Moves both clocks on by 2 s, so the served time has to come from the running model and not
  // from the sample as it was stored.
  set_mono(1002.0);
  set_wall(testing::kT + 2.0);
  Json live = served();
  EXPECT_EQ(live["pelk_time"], iso_from_epoch(model_pelk()));
  EXPECT_EQ(live[kSiteMember][kSiteMode], "LIVE");
  // Reads the rendered document back with the downstream's own reader, so both sides must agree on
  // its member names and forms.
  EXPECT_NEAR(site_verdict(live)->uncertainty_ms, bound_ms(), 0.001);
  // The reply's age of 0 still has a 1 ms resolution, so the spread is 125.5 ms and the bound is
  // at least 133.5 ms, above the 133 checked.
  EXPECT_GT(site_verdict(live)->uncertainty_ms, 8.0 + 125.0);  // the latency and the age's spread
}

}  // namespace
}  // namespace pelkd
