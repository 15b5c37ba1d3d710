// Hostile and broken input on every door the daemon reads: the upstream reply,
// the cache file and the usage file. None of it may crash the daemon, make a
// request fail, or put file content into a message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

namespace fs = std::filesystem;
using testing::kT;

// A JSON value nested depth levels deep: [[[...0...]]].
std::string nested(int depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

// The same with objects: {"a":{"a":...0...}}.
std::string nested_objects(int depth) {
  // One {"a": is opened for each level and closed by the run of braces at the end, so
  // nested_objects(2) gives {"a":{"a":0}}, which is as deep as nested(2).
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "0" + std::string(depth, '}');
}

// The utc_time is set 37 s behind pelk_time, so one epoch fixes both. extra_member is pasted in as
// raw JSON, not as a quoted string, and sits one level inside the sample object: nested(62) there
// makes a sample 63 levels deep.
std::string sample_text(double pelk_epoch, const std::string& extra_member = "") {
  std::string text = R"({"pelk_time": ")" + iso_from_epoch(pelk_epoch) + R"(", "utc_time": ")" +
                     iso_from_epoch(pelk_epoch - 37.0) + R"(", "source": "sim")";
  if (!extra_member.empty()) text += R"(, "extra": )" + extra_member;
  return text + "}";
}

// Gives each test its own cache and usage path, and feeds bodies to the sync code without a
// network. The tests then look at _state, the logged events and the replies of the routes.
class HostileInputTest : public testing::FileTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because both paths are built from its dir_.
    FileTest::SetUp();
    settings().CACHE_FILE = (dir_ / "pelk_cache.json").string();
    settings().USAGE_FILE = (dir_ / "pelk_usage.json").string();
  }

  // Hands the body to apply_reply as a finished 200 reply, so a refusal comes from the content and
  // not from the status. True means the sample was accepted.
  bool poll_with_body(const std::string& body) { return apply_reply(kTriggerScheduled, {200, body, {}}, 12.5, read_instant()); }

  // Reads the newest api_sync_failure event, or gives an empty string if none was logged. Events
  // of earlier table rows count too, so a loop must call clear_logged before it relies on this.
  std::string error_type_of_last_failure() {
    auto failures = logged("api_sync_failure");
    return failures.empty() ? "" : failures.back().value("error_type", "");
  }

  // Every route answers (no exception, so never a 500) and /now and /contract carry a time.
  void expect_every_route_answers() {
    // Both bodies go through Json::parse, so a reply that is not valid JSON fails the test as
    // surely as a handler that throws.
    Json now_doc = Json::parse(testing::call_handler(now).body);
    Json contract_doc = Json::parse(testing::call_handler(contract).body);
    save_cache();  // the write after the contract lands now, not over a file the test writes next
    EXPECT_NO_THROW(testing::call_handler(health));
    EXPECT_NO_THROW(testing::call_handler(status));
    EXPECT_NO_THROW(testing::call_handler(metrics));
    // After a cold start there is no sample to derive a time from, so the two times are demanded
    // only when one is installed.
    if (_state.sync.cache) {
      EXPECT_TRUE(now_doc["pelk_time"].is_string());
      EXPECT_TRUE(contract_doc["pelk_time"].is_string());
    }
  }
};

// An absent text has no prefix and gives false. Searching backwards from position 0 can match only
// at the very start, so a prefix found later in the text does not count.
bool starts_with(const std::optional<std::string>& text, const std::string& prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

TEST(JsonDocumentTest, LimitsAreCheckedWhileParsing) {
  struct Row {
    const char* name;
    std::string text;
    JsonLimits limits;
    bool parses;
  };
  // A sample may be 63 levels deep and a file 64, because the cache file wraps the sample in one
  // more object. The longest accepted string is 2^20 - 2 characters plus two quotes, exactly 1
  // MiB. The 200000-level text takes 400001 bytes, less than 1 MiB, so it is its depth that gets
  // it refused.
  std::vector<Row> rows = {
      {"file at the depth limit", nested(64), kFileJsonLimits, true},
      {"objects at the depth limit", nested_objects(64), kFileJsonLimits, true},
      {"file one level deeper", nested(65), kFileJsonLimits, false},
      {"objects count like arrays", nested_objects(65), kFileJsonLimits, false},
      {"far too deep to build", nested(200000), kFileJsonLimits, false},
      {"sample at its limit", nested(63), kSampleJsonLimits, true},
      {"sample one level deeper", nested(64), kSampleJsonLimits, false},
      {"file at the size limit", "\"" + std::string((1 << 20) - 2, 'x') + "\"", kFileJsonLimits, true},
      {"file one byte longer", "\"" + std::string((1 << 20) - 1, 'x') + "\"", kFileJsonLimits, false},
      {"sample over its size limit", "\"" + std::string(1 << 19, 'x') + "\"", kSampleJsonLimits, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A refusal must arrive as JsonDocumentError; any other exception type fails the row.
    if (r.parses) {
      EXPECT_NO_THROW(parse_json_document(r.text, r.limits));
    } else {
      EXPECT_THROW(parse_json_document(r.text, r.limits), JsonDocumentError);
    }
  }
}

TEST(JsonDocumentTest, ParseMessagesNeverQuoteTheDocument) {
  const std::string secret(5000, 'q');
  // The three texts break in different places: a bad escape inside the long string, a bad literal
  // after a long key, and an array that is never closed. Parser messages tend to repeat the last
  // token read, which here would be the 5000 characters.
  for (const std::string& text : {"\"" + secret + "\\x\"", "{\"" + secret + "\": tru}", "[\"" + secret + "\""}) {
    try {
      parse_json_document(text, kFileJsonLimits);
      ADD_FAILURE() << "parsed";
    } catch (const JsonDocumentError& e) {
      // Four letters in a row are searched for, since a single q could occur in ordinary message
      // text. The length bound also catches a message that carries the document in some altered
      // form.
      EXPECT_EQ(std::string(e.what()).find("qqqq"), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 200u) << e.what();
    }
  }
}

TEST(JsonDocumentTest, StoredCountsStayWithinExactIntegers) {
  struct Row {
    const char* name;
    Json value;
    long long minimum;
    std::optional<long long> count;  // absent: refused
  };
  // 2^53 is 9007199254740992, the end of the range in which a double holds every integer exactly.
  // 2^53 + 1 would round back to 2^53 as a double, so a range check made after such a conversion
  // would let it through.
  const long long max = 1LL << 53;
  // Doubles are accepted and cut toward zero: -41.7 becomes -41, neither -42 nor an error. The
  // lower bound belongs to the caller, so a negative value is refused with minimum 0 and accepted
  // with minimum -2^53.
  std::vector<Row> rows = {
      {"2^53", Json(max), 0, max},
      {"2^53 + 1", Json(max + 1), 0, std::nullopt},
      {"largest signed", Json(std::numeric_limits<std::int64_t>::max()), 0, std::nullopt},
      {"largest unsigned", Json(std::numeric_limits<std::uint64_t>::max()), 0, std::nullopt},
      {"1e19", Json(1e19), 0, std::nullopt},
      {"fraction below 2^53", Json(9007199254740991.0), 0, 9007199254740991LL},
      {"text beyond 64 bits", Json("99999999999999999999"), 0, std::nullopt},
      {"negative where counts start at 0", Json(-1000000), 0, std::nullopt},
      {"negative allowed", Json(-41.7), -max, -41},
      {"deep object named, not dumped", Json::parse(nested(60)), 0, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.count) {
      EXPECT_EQ(integer_from_json(r.value, "requests_used", r.minimum), *r.count);
      continue;
    }
    try {
      integer_from_json(r.value, "requests_used", r.minimum);
      ADD_FAILURE() << "converted";
    } catch (const std::invalid_argument& e) {
      // The message has to start with the member's name, so that the log tells which value was
      // bad, and must not dump a nested value.
      EXPECT_EQ(std::string(e.what()).rfind("requests_used ", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("[[["), std::string::npos) << e.what();
    }
  }
}

TEST_F(HostileInputTest, SampleTimesOutsideTheAcceptedRangeAreRefused) {
  struct Row {
    const char* name;
    double skew_bound_sec;
    std::string pelk_time;
    bool accepted;
  };
  // The usual bound of 31536000 s is 365 days and works in both directions: 335 days ahead passes,
  // 366 days either way does not. With 1e300 only the representable range decides. Doubles near
  // the end of year 9999 lie about 30 microseconds apart, so 23:59:59.999999 rounds up into year
  // 10000 and is refused. Midnight of year 1 at offset -01:00 is 01:00 UTC, still in range.
  std::vector<Row> rows = {
      {"now", 31536000.0, iso_from_epoch(kT), true},
      {"eleven months ahead", 31536000.0, iso_from_epoch(kT + 335 * 86400.0), true},
      {"a year and a day ahead", 31536000.0, iso_from_epoch(kT + 366 * 86400.0), false},
      {"a year and a day behind", 31536000.0, iso_from_epoch(kT - 366 * 86400.0), false},
      {"year 9999", 31536000.0, "9999-12-31T23:59:59.999999Z", false},
      {"year 1", 31536000.0, "0001-01-01T00:00:00Z", false},
      {"year 9999 with a huge bound", 1e300, "9999-12-31T23:59:59+00:00", true},
      {"the last microsecond, not a distinct double", 1e300, "9999-12-31T23:59:59.999999+00:00", false},
      {"year 1 with a negative offset", 1e300, "0001-01-01T00:00:00-01:00", true},
      {"one hour ahead, bound one minute", 60.0, iso_from_epoch(kT + 3600.0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without a fresh state, a sample accepted by one row would still be installed when a later
    // row checks that nothing was.
    testing::reset_state();
    clear_logged();
    settings().MAX_SAMPLE_SKEW_SEC = r.skew_bound_sec;
    // Only pelk_time is sent; the accepted rows show that a sample needs neither utc_time nor
    // source.
    bool accepted = poll_with_body(R"({"pelk_time": ")" + r.pelk_time + R"("})");
    EXPECT_EQ(accepted, r.accepted) << _state.error.last_error.value_or("(absent)");
    if (!r.accepted) {
      EXPECT_EQ(error_type_of_last_failure(), "InvalidTimestamp");
      // A refusal must happen before anything is stored: no sample, no clock anchor and no time of
      // a last good sync.
      EXPECT_FALSE(_state.sync.cache || _state.clock.anchor_pelk_epoch || _state.sync.last_ok);
      EXPECT_TRUE(starts_with(_state.error.last_error, "req_error: ")) << _state.error.last_error.value_or("(absent)");
    }
    expect_every_route_answers();
  }
}

TEST_F(HostileInputTest, FarFutureSampleBetweenGoodOnesLeavesTheTimeServed) {
  ASSERT_TRUE(poll_with_body(sample_text(kT)));
  // Wall and monotonic time are moved by the same 30 s, so the clock sees time passing normally
  // and the sample is the only odd thing.
  set_wall(kT + 30.0);
  set_mono(1030.0);
  EXPECT_FALSE(poll_with_body(R"({"pelk_time": "9999-12-31T23:59:59Z"})"));
  EXPECT_EQ(error_type_of_last_failure(), "InvalidTimestamp");
  // The good samples arrive at kT + 60, kT + 90 and kT + 120, each matching the clocks set just
  // before it.
  for (int i = 1; i <= 3; ++i) {
    set_wall(kT + 30.0 + i * 30.0);
    set_mono(1030.0 + i * 30.0);
    ASSERT_TRUE(poll_with_body(sample_text(kT + 30.0 + i * 30.0)));
    expect_every_route_answers();
  }
  // Neither clock has moved since the last poll, so /now must give that sample's time to the
  // microsecond. A trace of the year 9999 would show up as an offset.
  EXPECT_EQ(Json::parse(testing::call_handler(now).body)["pelk_time"], iso_from_epoch(kT + 120.0));
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), "live");
}

TEST_F(HostileInputTest, DeepNestingIsAnOrdinaryFailureAtEveryDoor) {
  const std::string deep = nested(100000);
  // Upstream: the body does not decode; the poll fails, nothing is installed.
  EXPECT_FALSE(poll_with_body(sample_text(kT, deep)));
  EXPECT_EQ(error_type_of_last_failure(), "JSONDecodeError");
  EXPECT_FALSE(_state.sync.cache);
  EXPECT_LT(_state.error.last_error.value_or("").size(), 200u);
  // A sample at the upstream's limit is accepted and still loads from the cache file.
  ASSERT_TRUE(poll_with_body(sample_text(kT, nested(62))));
  // Kept for comparison, because the state is replaced on the next line. What load_cache then
  // finds can only be the file written after the accepted poll. It is exactly at the file limit:
  // 62 levels, plus the sample object, plus the outer object, makes 64.
  Json installed = *_state.sync.cache;
  _state = initial_state();
  load_cache();
  load_contract_ledger();  // a start reads the sequence mark after the cache file
  EXPECT_FALSE(_state.error.last_error) << *_state.error.last_error;
  EXPECT_EQ(_state.sync.cache, installed);

  struct Row {
    const char* name;
    const char* path_setting;
    std::string text;
  };
  const std::string usage_head = R"({"period_start": "2026-01-01T00:00:00+00:00", "requests_used": )";
  // nested(500000) is 1000001 bytes, just below the 1048576 allowed, so the depth limit has to
  // stop it. The 30-level usage row parses without trouble and is refused only when the value is
  // turned into a count.
  std::vector<Row> rows = {
      {"cache: a member of the sample", "cache", R"({"cache": )" + sample_text(kT, deep) + "}"},
      {"cache: a top-level member", "cache", R"({"backoff": )" + deep + R"(, "cache": )" + sample_text(kT) + "}"},
      {"cache: last_error", "cache", R"({"last_error": )" + deep + "}"},
      {"cache: just under the size limit, deep", "cache", nested(500000)},
      {"usage: requests_used", "usage", usage_head + deep + "}"},
      {"usage: requests_used, shallow but not a count", "usage", usage_head + nested(30) + "}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::reset_state();
    clear_logged();
    bool cache = std::string(r.path_setting) == "cache";
    write_text(cache ? settings().CACHE_FILE : settings().USAGE_FILE, r.text);
    if (cache) {
      load_cache();
    } else {
      // The cache rows before this left a file behind; it is removed so that a usage row runs
      // without one.
      fs::remove(settings().CACHE_FILE);
      load_usage();
    }
    const std::string prefix = cache ? "cache_load_error: " : "usage_load_error: ";
    EXPECT_TRUE(starts_with(_state.error.last_error, prefix)) << _state.error.last_error.value_or("(absent)");
    EXPECT_LT(_state.error.last_error.value_or("").size(), 300u) << *_state.error.last_error;
    EXPECT_FALSE(_state.sync.cache);
    EXPECT_EQ(_state.quota.requests_used, 0);
    // One bad file gives exactly one event; the log was cleared at the start of the row.
    EXPECT_EQ(logged(cache ? "cache_load_failed" : "usage_load_failed").size(), 1u);
    expect_every_route_answers();
  }
}

TEST_F(HostileInputTest, StoredValuesOutOfRangeAreLoadErrors) {
  const std::string good_sample = sample_text(kT);
  struct Row {
    const char* name;
    bool cache;  // else the usage file
    std::string text;
  };
  // The sample is good in each text built here, so the added member alone causes the refusal. One
  // bad member rejects the whole file: the good sample is not installed either.
  auto cache_with = [&](const std::string& members) { return R"({"cache": )" + good_sample + ", " + members + "}"; };
  auto usage_with = [](const std::string& count) {
    return R"({"period_start": "2026-01-01T00:00:00+00:00", "requests_used": )" + count + "}";
  };
  // 1e999 is well-formed JSON but too large for a double. 18446744073709551615 is 2^64 - 1, which
  // would turn into -1 if it were forced into a signed 64-bit integer.
  std::vector<Row> rows = {
      {"last_live_pelk_epoch 1e19", true, cache_with(R"("last_live_pelk_epoch": 1e19)")},
      {"last_live_utc_epoch infinite", true, cache_with(R"("last_live_utc_epoch": 1e999)")},
      {"last_live_pelk_epoch two years ahead", true,
       cache_with(R"("last_live_pelk_epoch": )" + format_double(kT + 2 * 31536000.0))},
      {"pelk_time in the year 9999", true, R"({"cache": {"pelk_time": "9999-12-31T23:59:59.000000Z"}})"},
      {"utc_time in the year 1", true,
       R"({"cache": {"pelk_time": ")" + iso_from_epoch(kT) + R"(", "utc_time": "0001-01-01T00:00:00Z"}})"},
      {"last_ok in the year 1", true, cache_with(R"("last_ok": "0001-01-01T00:00:00.000000+00:00")")},
      {"contract_sequence 2^53 + 1", true, cache_with(R"("contract_sequence": 9007199254740993)")},
      {"contract_sequence largest signed", true, cache_with(R"("contract_sequence": 9223372036854775807)")},
      {"contract_sequence largest unsigned", true, cache_with(R"("contract_sequence": 18446744073709551615)")},
      {"contract_sequence 1e19", true, cache_with(R"("contract_sequence": 1e19)")},
      {"contract_sequence not a number", true, cache_with(R"("contract_sequence": "seven")")},
      {"latency infinite", true, cache_with(R"("last_api_latency_ms": 1e999)")},
      {"latency negative", true, cache_with(R"("last_api_latency_ms": -5.0)")},
      {"requests_used negative", false, usage_with("-1000000")},
      {"requests_used 1e19", false, usage_with("1e19")},
      {"requests_used largest unsigned", false, usage_with("18446744073709551615")},
      {"requests_used 2^53 + 1", false, usage_with("9007199254740993")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::reset_state();
    fs::remove(settings().CACHE_FILE);
    fs::remove(settings().USAGE_FILE);
    write_text(r.cache ? settings().CACHE_FILE : settings().USAGE_FILE, r.text);
    // Both loaders run although only one file exists. A missing file is no error, so in a cache
    // row load_usage must leave the cache error standing.
    load_cache();
    load_usage();
    EXPECT_TRUE(starts_with(_state.error.last_error, r.cache ? "cache_load_error: " : "usage_load_error: "))
        << _state.error.last_error.value_or("(absent)");
    EXPECT_FALSE(_state.sync.cache || _state.clock.anchor_pelk_epoch || _state.clock.last_served_epoch);  // a cold start
    EXPECT_EQ(contract_sequence(), 0);
    EXPECT_EQ(_state.quota.requests_used, 0);
    EXPECT_FALSE(_state.quota.quota_exhausted);
    expect_every_route_answers();
  }
}

TEST_F(HostileInputTest, OnlyRegularFilesAreReadAndNeverBeyondTheLimit) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  // /dev/zero never ends, and a plain blocking open of a FIFO waits until a writer appears, so a
  // loader that skipped the file type check would hang here. The link to a good file shows that
  // the link itself is refused, whatever it points to. resize_file extends the file without
  // writing 100 MB of data.
  std::vector<Row> rows = {
      {"symbolic link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"symbolic link to a good file",
       [this](const std::string& p) {
         write_text((dir_ / "elsewhere.json").string(), R"({"cache": )" + sample_text(kT) + "}");
         fs::create_symlink(dir_ / "elsewhere.json", p);
       }},
      {"dangling symbolic link", [](const std::string& p) { fs::create_symlink("/nonexistent/pelk", p); }},
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"100 MB file", [](const std::string& p) { std::ofstream(p) << "{}"; fs::resize_file(p, 100000000); }},
      {"one byte over 1 MiB", [](const std::string& p) { std::ofstream(p) << std::string((1 << 20) + 1, ' '); }},
  };
  for (const bool cache : {true, false}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(cache ? "cache: " : "usage: ") + r.name);
      testing::reset_state();
      clear_logged();
      const std::string path = cache ? settings().CACHE_FILE : settings().USAGE_FILE;
      // create_symlink and mkfifo fail if the path already exists. remove_all also takes away a
      // directory, and for a link removes the link and not its target.
      fs::remove_all(path);
      r.make(path);
      if (cache) load_cache(); else load_usage();
      EXPECT_TRUE(starts_with(_state.error.last_error, cache ? "cache_load_error: " : "usage_load_error: "))
          << _state.error.last_error.value_or("(absent)");
      EXPECT_FALSE(_state.sync.cache);
      auto events = logged(cache ? "cache_load_failed" : "usage_load_failed");
      // An assertion, not an expectation, because the lines below index events[0].
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["level"], "WARN");
      // The event carries the bare error, while last_error has the same text behind its prefix;
      // the two must not drift apart.
      EXPECT_EQ((cache ? "cache_load_error: " : "usage_load_error: ") + events[0]["error"].get<std::string>(),
                _state.error.last_error.value_or(""));
      fs::remove_all(path);
    }
  }
  // A file of exactly 1 MiB is still read.
  std::string padded = R"({"cache": )" + sample_text(kT) + "}";
  // JSON allows trailing spaces, so the padding brings the file to exactly 1048576 bytes without
  // changing its meaning.
  padded += std::string((1 << 20) - padded.size(), ' ');
  write_text(settings().CACHE_FILE, padded);
  _state = initial_state();
  load_cache();
  EXPECT_FALSE(_state.error.last_error) << *_state.error.last_error;
  EXPECT_TRUE(_state.sync.cache);
}

TEST_F(HostileInputTest, LoadErrorStaysVisibleUntilAGoodSync) {
  // The object is cut off before its value, as a file written only in part would be.
  write_text(settings().CACHE_FILE, "{\"cache\": ");
  load_cache();
  const std::string load_error = _state.error.last_error.value_or("");
  ASSERT_TRUE(starts_with(load_error, "cache_load_error: "));
  // Three kinds of failed sync follow: an HTTP error, a body that does not decode, and a fetch
  // that cannot start. None may replace the load error, which would otherwise vanish at the first
  // failed poll.
  EXPECT_FALSE(apply_reply(kTriggerScheduled, {503, "", {}}, 12.5, read_instant()));
  EXPECT_FALSE(poll_with_body("not json"));
  EXPECT_FALSE(fetch_once(kTriggerScheduled, WakeEvent()));  // no key configured
  EXPECT_EQ(_state.error.last_error, load_error);
  EXPECT_EQ(Json::parse(testing::call_handler(health).body)["last_error"], load_error);
  EXPECT_EQ(logged("cache_load_failed").size(), 1u);
  // Two and not three: the fetch without a key does not log an api_sync_failure.
  EXPECT_EQ(logged("api_sync_failure").size(), 2u);  // the failures are still logged

  ASSERT_TRUE(poll_with_body(sample_text(kT)));
  EXPECT_FALSE(_state.error.last_error);
  EXPECT_FALSE(apply_reply(kTriggerScheduled, {503, "", {}}, 12.5, read_instant()));
  // Once a good sync has cleared the load error, sync failures show up in last_error again.
  EXPECT_EQ(_state.error.last_error, "http_503");
}

TEST(TimeTextTest, RepliesSaturateWhereTheFormEnds) {
  struct Row {
    double epoch;
    const char* text;
  };
  // 253402300799.9999999 is nearer to 253402300800 than to any smaller double, so it is already
  // the first second of year 10000 and must be held at the upper end. NaN compares false with
  // everything and so has no natural side; it is pinned to the lower end.
  for (const Row& r : std::vector<Row>{
           {kT, "2026-01-01T00:00:00.000000Z"},
           {1e19, "9999-12-31T23:59:59.999999Z"},
           {253402300799.9999999, "9999-12-31T23:59:59.999999Z"},
           {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59.999999Z"},
           {-1e19, "0001-01-01T00:00:00.000000Z"},
           {-std::numeric_limits<double>::infinity(), "0001-01-01T00:00:00.000000Z"},
           {std::numeric_limits<double>::quiet_NaN(), "0001-01-01T00:00:00.000000Z"},
       }) {
    EXPECT_EQ(iso_from_epoch_saturated(r.epoch), r.text) << r.epoch;
  }
}

}  // namespace
}  // namespace pelkd
