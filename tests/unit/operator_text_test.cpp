// The texts the daemon exchanges with the outside: the HTTP date of its replies
// and of an upstream's Retry-After, the wait such a reply sets, and the cleaned
// form in which upstream text enters last_error, the cache file and the log.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/http_date.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/outside_text.hpp"
#include "pelkd/core/repeat_limiter.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/sync/retry_after.hpp"

namespace pelkd {
namespace {

TEST(HttpDate, WritesAndReadsTheFixedForm) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // Each pair is checked in both directions, so the writer and the parser have to agree on the
  // same text. The row for -1 covers a time before the epoch.
  for (const auto& [epoch, text] : cases) {
    std::string written;
    append_http_date(written, epoch);
    EXPECT_EQ(written, text);
    // An empty result differs from any number, so a failed parse fails here too, even for -1,
    // which is a valid time and not an error mark.
    EXPECT_EQ(parse_http_date(text), epoch) << text;
  }
  // Rejected are the two older HTTP date forms, a zone other than GMT, an unknown month and hour
  // 24. The one-digit day has a trailing space that keeps the text at the usual 29 characters, so
  // a length check alone would not catch it.
  for (const char* other : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT ",
                            "Sun, 0x Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parse_http_date(other)) << other;
  }
}

class RetryAfterTest : public testing::DaemonTest {};

TEST_F(RetryAfterTest, WaitIsTheRequestedDelayWithinTheFloorAndTheCap) {
  // A copy, so the floor and the cap set here reach only the calls that are given it.
  Settings s = settings();
  s.HOLDOVER_RETRY_SEC = 10;
  s.MAX_RETRY_AFTER_SEC = 3600;
  // With the clock fixed, the date 08:51:37 below comes to the same 120 s as the plain number.
  const double now = 784111777.0;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> value;
    double wait_sec;
    bool requested;
  };
  // The flag tells a clamped request from no usable request: "3" is raised to 10 and still counts
  // as requested, while "-5" also waits 10 but does not. A status other than 429 or 503 ignores
  // the value.
  const std::vector<Case> cases = {
      {"seconds", 429, "120", 120, true},
      {"seconds on 503", 503, "120", 120, true},
      {"below the floor", 429, "3", 10, true},
      {"zero", 429, "0", 10, true},
      {"absurdly large", 503, "999999999999999999999999999999", 3600, true},
      {"an HTTP date", 503, "Sun, 06 Nov 1994 08:51:37 GMT", 120, true},
      {"a date already past", 429, "Sun, 06 Nov 1994 08:00:00 GMT", 10, true},
      {"a date far ahead", 429, "Fri, 01 Jan 2100 00:00:00 GMT", 3600, true},
      {"negative", 429, "-5", 10, false},
      {"a fraction", 429, "1.5", 10, false},
      {"malformed", 503, "soon", 10, false},
      {"empty", 503, "", 10, false},
      {"absent", 503, std::nullopt, 10, false},
      {"another status", 500, "120", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> value;
    // The view borrows from the table, which outlives the call. An absent header stays distinct
    // from an empty one.
    if (c.value) value = *c.value;
    RetryWait wait = retry_wait(c.status, value, now, s);
    EXPECT_EQ(wait.wait_sec, c.wait_sec);
    EXPECT_EQ(wait.requested, c.requested);
  }
  s.MAX_RETRY_AFTER_SEC = 5;  // a cap below the floor: the floor wins
  // The cap would cut 60 to 5 and the floor lifts that to 10; applied the other way round they
  // would give 5.
  EXPECT_EQ(retry_wait(429, std::string_view("60"), now, s).wait_sec, 10);
}

TEST(OutsideText, UrlsLoseTheirSecretsAndEveryByteIsPrintable) {
  // User info, query and fragment go, while host, port and path stay. In the last row the newline
  // ends the URL, so "?a=1" is dropped but the "?b" after it is kept. Non-ASCII text is escaped
  // byte by byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"refusing a URL that is not https: http://u:p@host:81/a/b?token=X#frag",
       "refusing a URL that is not https: http://host:81/a/b"},
      {"see https://host/path#only-fragment and ftp://me@files/x?y", "see https://host/path and ftp://files/x"},
      {"no scheme ://host?q stays as it is", "no scheme ://host?q stays as it is"},
      {"user@example is not a URL", "user@example is not a URL"},
      {"line\nbreak\ttab\x7f del \xc3\xa9", "line\\x0abreak\\x09tab\\x7f del \\xc3\\xa9"},
      {"http://h/p?a=1\n?b", "http://h/p\\x0a?b"},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(clean_outside_text(raw), cleaned) << raw;

  std::string cut = clean_outside_text(std::string(1000, 'a'));
  // The limit does not count the three dots, so a cut text is three bytes longer than it.
  EXPECT_EQ(cut, std::string(kOutsideTextMaxBytes, 'a') + "...");
  // A cut never splits an escape.
  cut = clean_outside_text(std::string(kOutsideTextMaxBytes - 2, 'a') + "\x01\x01");
  // An escape such as \x01 takes four characters and only two are left, so it is dropped whole.
  EXPECT_EQ(cut, std::string(kOutsideTextMaxBytes - 2, 'a') + "...");
}

TEST(RepeatLimiter, ABurstThenOneLinePerDoublingWindowWithTheCountLeftOut) {
  RepeatLimiter limiter;
  // An admitted line returns how many were left out before it, so 0 still means "write it"; only
  // an empty result means "leave it out".
  for (double t : {0.0, 10.0, 20.0}) EXPECT_EQ(limiter.admit("a", t), 0) << "the burst, at " << t;
  EXPECT_EQ(limiter.admit("b", 21.0), 0) << "another kind has a run of its own";
  for (double t : {30.0, 40.0, 79.0}) EXPECT_FALSE(limiter.admit("a", t)) << t;
  // The last line was written at 20, so the 60 s window ends at 80, and the count covers the
  // refusals at 30, 40 and 79.
  EXPECT_EQ(limiter.admit("a", 80.0), 3) << "60 s after the last line written";
  EXPECT_FALSE(limiter.admit("a", 190.0)) << "the window has doubled to 120 s";
  // 80 plus the doubled window of 120 s; only the attempt at 190 was left out.
  EXPECT_EQ(limiter.admit("a", 200.0), 1);
  EXPECT_EQ(limiter.admit("a", 500.0), 0) << "a window without a repeat ends the run: a new burst";
  EXPECT_EQ(limiter.admit("a", 501.0), 0);
  EXPECT_EQ(limiter.admit("a", 502.0), 0);
  EXPECT_FALSE(limiter.admit("a", 503.0));
  // Returns what was left out and not yet reported, here the one line at 503, and starts afresh.
  EXPECT_EQ(limiter.forget(), 1);
  EXPECT_EQ(limiter.admit("a", 504.0), 0);
}

class RepeatedLogTest : public testing::DaemonTest {};

TEST_F(RepeatedLogTest, ARepeatedFailureIsCondensedWithItsCountAndAGoodSyncEndsTheRun) {
  // The lines at 1000, 1010 and 1020 are the burst and the five from 1030 to 1070 are left out.
  // The changing latency does not make a failure a new kind; its reason does.
  for (int i = 0; i < 8; ++i) {
    set_mono(1000.0 + 10.0 * i);
    json_log(Event::kApiSyncSkippedMissingKey, "WARN", {{"reason", "missing_api_key"}});
    json_log(Event::kApiSyncFailure, "WARN", {{"reason", "http_503"}, {"api_latency_ms", i}});
    json_log(Event::kModeTransition, "INFO", {{"reason", "same"}});
  }
  // More than 60 s after the last written line at 1020, so the next repeat is let through with its
  // count.
  set_mono(1081.0);
  json_log(Event::kApiSyncSkippedMissingKey, "WARN", {{"reason", "missing_api_key"}});
  json_log(Event::kApiSyncFailure, "WARN", {{"reason", "http_429"}});
  auto skipped = logged("api_sync_skipped_missing_key");
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_FALSE(skipped[2].contains("repeated"));
  EXPECT_EQ(skipped[3]["repeated"], 5);
  // Three lines for http_503 and one for http_429.
  EXPECT_EQ(logged("api_sync_failure").size(), 4u) << "another status is another kind";
  EXPECT_EQ(logged("mode_transition").size(), 8u) << "other events are never left out";

  json_log(Event::kApiSyncSuccess, "INFO", {});
  // The five skipped-key lines were already reported at 1081, so they are not counted again.
  EXPECT_EQ(logged("api_sync_success")[0]["repeats_left_out"], 5) << "the 503s not yet reported";
  json_log(Event::kApiSyncFailure, "WARN", {{"reason", "http_503"}});
  EXPECT_EQ(logged("api_sync_failure").size(), 5u) << "a failure after a good sync is news";
}

TEST_F(RepeatedLogTest, AStorageErrorGoesWithTheNextGoodWriteAndThePollErrorShowsAgain) {
  // Held to the end of the test, so the calls and the direct reads of the state all run under it.
  StateLock hold;
  record_poll_error("http_503");
  record_save_error("cache_save_error: ", "[Errno 28] No space left on device");
  EXPECT_EQ(_state.error.last_error, "cache_save_error: [Errno 28] No space left on device");
  // The prefix names the kind of file whose write succeeded; an error recorded under another
  // prefix stays.
  clear_save_error("usage_save_error: ");
  EXPECT_EQ(_state.error.last_error, "cache_save_error: [Errno 28] No space left on device") << "not its file";
  clear_save_error("cache_save_error: ");
  // The poll error was kept behind the storage error and shows again once that is cleared.
  EXPECT_EQ(_state.error.last_error, "http_503");
  record_save_error("usage_save_error: ", "[Errno 13] Permission denied");
  clear_error_after_good_sync();
  clear_save_error("usage_save_error: ");
  // The good sync dropped the poll error as well; otherwise http_503 would come back here.
  EXPECT_FALSE(_state.error.last_error);
}

}  // namespace
}  // namespace pelkd
