/*
 * Checks the monthly request quota: counting requests, deriving a status from count and limit,
 * starting over in a new month, and keeping the count in a JSON file. The functions under test
 * take their input from _state, settings() and the test wall clock and leave their results in
 * _state, so each test sets those up first and reads them afterwards. mark_request_used rolls the
 * period, adds one and recomputes the status; load_usage keeps a stored count only when its period
 * matches the current month. File problems show up as text in _state.error.last_error, not as
 * exceptions.
 */
#include "pelkd/sync/usage.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pelkd {
namespace {

namespace fs = std::filesystem;

// 2025-04-01T00:00:00Z in wall-clock microseconds.
constexpr std::int64_t kApril2025Us = 1743465600LL * 1000000;
// Periods are compared as text, so this has to match the output of current_period_start_iso
// character for character; the same instant written with "Z" counts as another period.
constexpr const char* kJanuary2026 = "2026-01-01T00:00:00+00:00";  // the month of the pinned wall clock

class UsageTest : public testing::FileTest {
 protected:
  // The path is set after the base SetUp and lies under dir_. No file exists there until a test
  // writes or saves one.
  void SetUp() override {
    FileTest::SetUp();
    settings().USAGE_FILE = (dir_ / "pelk_usage.json").string();
  }

  void write_usage_file(const std::string& text) { write_text(settings().USAGE_FILE, text); }
  std::string read_usage_file() { return read_text(settings().USAGE_FILE); }
};

// Fits only tests that leave the wall clock at its pinned time. It does not look at last_error,
// because a fresh period can come with or without one; the callers check that themselves.
void expect_fresh_period() {
  EXPECT_EQ(_state.quota.usage_period_start, kJanuary2026);
  EXPECT_EQ(_state.quota.requests_used, 0);
  EXPECT_EQ(_state.quota.quota_status, "ok");
  EXPECT_FALSE(_state.quota.quota_exhausted);
}

// The thresholds are 80% and 95% of the limit with the fraction cut off, and the highest level
// reached wins. A limit of 5 gives 4.0 and 4.75, both cut to 4, so a count of 4 is already
// "critical". A limit of zero or below is exhausted from the start.
TEST_F(UsageTest, QuotaLevelsFollowTheTruncatedThresholds) {
  struct Row {
    long long limit;
    long long used;
    const char* status;
  };
  for (const Row& r : std::vector<Row>{{100000, 79999, "ok"},
                                       {100000, 80000, "warning"},
                                       {100000, 94999, "warning"},
                                       {100000, 95000, "critical"},
                                       {100000, 99999, "critical"},
                                       {100000, 100000, "exhausted"},
                                       {100000, 100001, "exhausted"},
                                       {5, 3, "ok"},  // thresholds 4 and 4: never "warning"
                                       {5, 4, "critical"},
                                       {5, 5, "exhausted"},
                                       {1, 0, "critical"},  // thresholds 0 and 0
                                       {1, 1, "exhausted"},
                                       {0, 0, "exhausted"},
                                       {-3, 0, "exhausted"}}) {
    SCOPED_TRACE(std::to_string(r.used) + " of " + std::to_string(r.limit));
    settings().REQUESTS_LIMIT = r.limit;
    _state.quota.requests_used = r.used;
    // Both outputs start with wrong values, so a recompute that leaves either one unwritten fails
    // the row.
    _state.quota.quota_status = "unset";
    _state.quota.quota_exhausted = std::string(r.status) != "exhausted";  // the opposite of the expectation
    recompute_quota_status();
    EXPECT_EQ(_state.quota.quota_status, r.status);
    EXPECT_EQ(_state.quota.quota_exhausted, std::string(r.status) == "exhausted");
  }
}

// With a limit of 1 both thresholds are 0, so a count of 0 recomputes to "critical". The roll
// writes "ok" directly and does not recompute, and the two differ until the next recompute.
TEST_F(UsageTest, RollSetsOkEvenWhereARecomputeWouldNot) {
  settings().REQUESTS_LIMIT = 1;
  _state.quota.usage_period_start = "2025-12-01T00:00:00+00:00";
  _state.quota.requests_used = 1;
  _state.quota.quota_status = "exhausted";
  _state.quota.quota_exhausted = true;
  maybe_roll_usage_period();
  expect_fresh_period();
  recompute_quota_status();
  EXPECT_EQ(_state.quota.quota_status, "critical");
}

TEST_F(UsageTest, PeriodRollsAtTheFirstMicrosecondOfTheMonth) {
  set_test_wall_us(kApril2025Us - 1);  // 2025-03-31T23:59:59.999999
  maybe_roll_usage_period();
  EXPECT_EQ(_state.quota.usage_period_start, "2025-03-01T00:00:00+00:00");
  _state.quota.requests_used = 96;
  // Set by hand, since 96 of the default 100000 would be "ok". The "ok" expected in April then
  // proves that the roll resets the status.
  _state.quota.quota_status = "critical";
  maybe_roll_usage_period();
  EXPECT_EQ(_state.quota.requests_used, 96);  // same month: untouched
  set_test_wall_us(kApril2025Us);
  maybe_roll_usage_period();
  EXPECT_EQ(_state.quota.usage_period_start, "2025-04-01T00:00:00+00:00");
  EXPECT_EQ(_state.quota.requests_used, 0);
  EXPECT_EQ(_state.quota.quota_status, "ok");
  EXPECT_FALSE(_state.quota.quota_exhausted);
  _state.quota.requests_used = 4;
  set_test_wall_us(kApril2025Us - 1);  // a wall clock stepped back into March starts a period too
  maybe_roll_usage_period();
  EXPECT_EQ(_state.quota.usage_period_start, "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(_state.quota.requests_used, 0);
}

// The roll has to come before the addition: adding to December's 4 would reach 5 of 5 and report
// the new month as exhausted, while rolling first gives 1.
TEST_F(UsageTest, CountingOneRequestRollsAddsAndRecomputes) {
  settings().REQUESTS_LIMIT = 5;
  _state.quota.usage_period_start = "2025-12-01T00:00:00+00:00";
  _state.quota.requests_used = 4;
  mark_request_used();
  EXPECT_EQ(_state.quota.usage_period_start, kJanuary2026);
  EXPECT_EQ(_state.quota.requests_used, 1);
  EXPECT_EQ(_state.quota.quota_status, "ok");
  // The count goes from 1 to 4, which is the critical threshold for a limit of 5; the next request
  // reaches the limit itself.
  for (int i = 0; i < 3; ++i) mark_request_used();
  EXPECT_EQ(_state.quota.quota_status, "critical");
  mark_request_used();
  EXPECT_EQ(_state.quota.requests_used, 5);
  EXPECT_TRUE(_state.quota.quota_exhausted);
}

TEST_F(UsageTest, LoadRestoresTheCountOfTheCurrentMonthOnly) {
  struct Row {
    const char* name;
    std::string text;
    long long used;
    const char* status;
  };
  // Both arguments are raw JSON, so a row can pass null or quoted text. The stored limit of 5 and
  // status "ok" must have no effect: 12 stays "ok" and 96000 becomes "critical" because the status
  // is recomputed against the setting of 100000.
  auto file = [](const std::string& period, const std::string& used) {
    return "{\"period_start\": " + period + ", \"requests_used\": " + used +
           ", \"requests_limit\": 5, \"quota_status\": \"ok\"}";
  };
  const std::string current = std::string("\"") + kJanuary2026 + "\"";
  // A count of the current month is cut to an integer, and integer text is accepted. Another
  // period, a null period or a missing count gives 0 without an error, whereas a count that is
  // present but null is an error in the next test.
  for (const Row& r : std::vector<Row>{
           {"current month", file(current, "96000"), 96000, "critical"},
           {"fraction dropped", file(current, "12.9"), 12, "ok"},
           {"integer text", file(current, "\"12\""), 12, "ok"},
           {"at the limit", file(current, "100000"), 100000, "exhausted"},
           {"last month", file("\"2025-12-01T00:00:00+00:00\"", "99999"), 0, "ok"},
           {"current month written with Z", file("\"2026-01-01T00:00:00Z\"", "99999"), 0, "ok"},
           {"period null", file("null", "99999"), 0, "ok"},
           {"count missing", "{\"period_start\": " + current + "}", 0, "ok"},
       }) {
    SCOPED_TRACE(r.name);
    // Each row starts from a clean state, so a count or error left by the row before cannot
    // satisfy the checks.
    _state = initial_state();
    write_usage_file(r.text);
    load_usage();
    EXPECT_EQ(_state.quota.usage_period_start, kJanuary2026);
    EXPECT_EQ(_state.quota.requests_used, r.used);
    EXPECT_EQ(_state.quota.quota_status, r.status);
    // The message after << is evaluated only when the check fails, which is when last_error holds
    // a value, so the dereference is valid.
    EXPECT_FALSE(_state.error.last_error) << *_state.error.last_error;
    EXPECT_EQ(read_usage_file(), r.text);  // loading never rewrites the file
  }
}

TEST_F(UsageTest, DamagedFileIsALoadErrorAndStartsAFreshPeriod) {
  struct Row {
    const char* name;
    std::string text;
  };
  // The object is left open on purpose: each row adds the count and the closing brace, and
  // "truncated" leaves the brace out.
  const std::string head = std::string("{\"period_start\": \"") + kJanuary2026 + "\", \"requests_used\": ";
  for (const Row& r : std::vector<Row>{{"truncated", head + "96"},
                                       {"empty", ""},
                                       {"not an object", "[96]"},
                                       {"count null", head + "null}"},
                                       {"count a list", head + "[96]}"},
                                       {"count an object", head + "{}}"},
                                       {"count a text that is not an integer", head + "\"many\"}"}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    settings().REQUESTS_LIMIT = 1;  // a recompute would say "critical" for count 0
    write_usage_file(r.text);
    load_usage();
    expect_fresh_period();
    // ASSERT ends the test here, because the lines below dereference the optional.
    ASSERT_TRUE(_state.error.last_error);
    // rfind with position 0 can match only at the start, so this is a prefix test. The size check
    // after it requires some detail behind the prefix.
    EXPECT_EQ(_state.error.last_error->rfind("usage_load_error: ", 0), 0u) << *_state.error.last_error;
    EXPECT_GT(_state.error.last_error->size(), std::string("usage_load_error: ").size());
  }
  _state = initial_state();
  // The last row's file has to go first, since a directory cannot be created where a regular file
  // stands. The path then exists but cannot be read, which is an error, unlike a missing file.
  fs::remove(settings().USAGE_FILE);
  fs::create_directory(settings().USAGE_FILE);  // a file that cannot be read
  load_usage();
  expect_fresh_period();
  EXPECT_EQ(_state.error.last_error.value_or("").rfind("usage_load_error: ", 0), 0u);
}

// A missing file is a normal first start. The planted "http_503" shows that loading neither
// reports an error of its own nor clears one from elsewhere.
TEST_F(UsageTest, MissingFileStartsAFreshPeriodWithoutErrorOrWrite) {
  _state.error.last_error = "http_503";
  load_usage();
  expect_fresh_period();
  EXPECT_EQ(_state.error.last_error, "http_503");
  EXPECT_FALSE(fs::exists(settings().USAGE_FILE));
}

TEST_F(UsageTest, SavedFileHasExactBytesAndLoadsBack) {
  // Before the first roll there is no period, which is written as null. dump() is compact, while
  // the saved file has a space after each comma and colon, so the two expected texts differ in
  // more than their values.
  EXPECT_EQ(build_usage_snapshot().dump(),
            R"({"period_start":null,"requests_used":0,"requests_limit":100000,"quota_status":"ok"})");
  settings().REQUESTS_LIMIT = 100;
  maybe_roll_usage_period();
  // 81 of 100 lies between the thresholds 80 and 95, hence "warning" in the file. After the reload
  // the limit is 1000 and the threshold 800, so the same count is "ok".
  for (int i = 0; i < 81; ++i) mark_request_used();
  save_usage();
  EXPECT_EQ(read_usage_file(),
            R"({"period_start": "2026-01-01T00:00:00+00:00", "requests_used": 81, "requests_limit": 100, )"
            R"("quota_status": "warning"})");
  EXPECT_FALSE(_state.error.last_error);
  _state = initial_state();
  settings().REQUESTS_LIMIT = 1000;  // the limit always comes from the setting
  load_usage();
  EXPECT_EQ(_state.quota.requests_used, 81);
  EXPECT_EQ(_state.quota.quota_status, "ok");
}

TEST_F(UsageTest, SaveFailuresAreRecordedAndLoggedOncePerStreak) {
  // Copied before the loop below overwrites the setting.
  std::string good_path = settings().USAGE_FILE;
  // The parent directory does not exist and saving does not create it, so the write fails with
  // errno 2, "no such file or directory".
  std::string bad_path = (dir_ / "missing" / "pelk_usage.json").string();
  _state.quota.requests_used = 7;
  // ok, fail, fail, ok, fail: two streaks, two events; a success never clears last_error.
  for (const std::string& path : {good_path, bad_path, bad_path, good_path, bad_path}) {
    settings().USAGE_FILE = path;
    save_usage();
  }
  ASSERT_TRUE(_state.error.last_error);
  EXPECT_EQ(_state.error.last_error->rfind("usage_save_error: [Errno 2] ", 0), 0u) << *_state.error.last_error;
  // A failed save leaves the count in memory as it was, so a later save can still write it.
  EXPECT_EQ(_state.quota.requests_used, 7);
  auto events = logged("usage_save_failed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "WARN");
  // The event carries the bare error and last_error the same text behind its prefix. The second
  // streak fails on the same path, so the first event still matches the latest error.
  EXPECT_EQ("usage_save_error: " + events[0]["error"].get<std::string>(), *_state.error.last_error);
  // The unfiltered count is also 2, so successful saves log nothing.
  EXPECT_EQ(logged().size(), 2u);
}

}  // namespace
}  // namespace pelkd
