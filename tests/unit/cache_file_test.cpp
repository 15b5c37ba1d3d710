/*
 * Checks the way from _state to the cache file and back: what save_cache writes, what load_cache
 * restores, and what is recorded when either fails. The tests write a document by hand or save
 * one, put _state back to initial_state() where a restart is meant, load, and compare the fields
 * with values worked out from kT, moving the wall clock where downtime matters. Failures are
 * expected in _state.error.last_error, not as exceptions. The race test at the end runs clients, a
 * saver and a reader in threads against one file.
 */
#include "pelkd/clock/cache_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"

namespace pelkd {
namespace {

namespace fs = std::filesystem;
using testing::install_and_log;
using testing::kT;

// The same form that mark_last_good_sync leaves behind, with microseconds and the offset +00:00,
// so texts can be compared character by character.
std::string last_ok_at(double epoch) { return iso_from_wall_us(testing::wall_us_of(epoch), "+00:00"); }

class CacheFileTest : public testing::FileTest {
 protected:
  void SetUp() override {
    // Runs first, since the path below is built from dir_, which belongs to the base fixture.
    FileTest::SetUp();
    settings().CACHE_FILE = (dir_ / "pelk_cache.json").string();
  }

  void write_cache_file(const std::string& text) { write_text(settings().CACHE_FILE, text); }
  std::string read_cache_file() { return read_text(settings().CACHE_FILE); }

  // What a daemon writes after a good sync of the sample T / T - 10.0 at wall time T.
  static Json saved_payload() {
    // Lacks boot_id and the three members that save_cache writes after it; loading has to work
    // without them. The saved floor of T + 0.5 differs from the other times here, so a load that
    // used it would show in tests expecting T.
    return Json{{"schema", "pelkd_v2_test"},
                {"saved_at", last_ok_at(kT)},
                {"last_ok", last_ok_at(kT)},
                {"last_error", nullptr},
                {"backoff", 30.0},
                {"cache", {{"pelk_time", iso_from_epoch(kT)}, {"utc_time", iso_from_epoch(kT - 10.0)}}},
                {"anchor_pelk_epoch", kT},
                {"anchor_utc_epoch", kT - 10.0},
                {"last_served_epoch", kT + 0.5},
                {"last_live_pelk_epoch", kT},
                {"last_live_utc_epoch", kT - 10.0},
                {"contract_sequence", 7},
                {"last_api_latency_ms", 182.417},
                {"last_api_receive_time", last_ok_at(kT)}};
  }
  void load(const Json& payload) {
    write_cache_file(payload.dump());
    load_cache();
  }
};

// The bare prefix is not enough; some cause has to follow it.
bool is_load_error(const std::optional<std::string>& text) {
  const std::string prefix = "cache_load_error: ";
  return text && text->rfind(prefix, 0) == 0 && text->size() > prefix.size();
}

// Nothing restored: the daemon starts cold.
void expect_cold() {
  EXPECT_FALSE(_state.sync.cache);
  EXPECT_FALSE(_state.clock.anchor_pelk_epoch || _state.clock.anchor_mono || _state.clock.last_served_epoch);
  EXPECT_FALSE(_state.sync.last_ok || _state.sync.last_live_pelk_epoch || _state.sync.last_api_latency_ms);
  // A caller that expects a restored sequence has to check it and set it back to 0 before coming
  // here.
  EXPECT_EQ(contract_sequence(), 0);
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), "warming");
}

TEST_F(CacheFileTest, LoadFailuresAndEmptyDocumentsStartCold) {
  struct Row {
    const char* name;
    std::optional<std::string> text;  // absent: no file at all
    bool load_error;
    long long sequence = 0;  // restored also without a sample
  };
  // Each such row spoils one member of an otherwise good document, so the result can be put down
  // to that member alone; sample_with does the same inside the sample.
  auto with = [](const char* member, Json value) {
    Json p = saved_payload();
    p[member] = std::move(value);
    return p.dump();
  };
  auto sample_with = [](const char* member, Json value) {
    Json p = saved_payload();
    p["cache"][member] = std::move(value);
    return p.dump();
  };
  // Two kinds of unusable file. A cache member that is no object, or a pelk_time that is missing,
  // null, false, 0 or empty, means there is no sample: no error, and the sequence 7 is still
  // restored. A value that is present but unreadable is a load error, and then not even the
  // sequence comes back, though the same file holds it. An empty last_ok counts as unreadable,
  // unlike an empty pelk_time.
  std::vector<Row> rows = {
      {"no file", std::nullopt, false},
      {"not JSON", R"({"cache": {"pelk_time": )", true},
      {"empty file", "", true},
      {"JSON but not an object", "[1, 2]", true},
      {"cache null", with("cache", nullptr), false, 7},
      {"cache not an object", with("cache", "sample"), false, 7},
      {"pelk_time missing", with("cache", Json{{"utc_time", iso_from_epoch(kT)}}), false, 7},
      {"pelk_time null", sample_with("pelk_time", nullptr), false, 7},
      {"pelk_time false", sample_with("pelk_time", false), false, 7},
      {"pelk_time 0", sample_with("pelk_time", 0), false, 7},
      {"pelk_time empty", sample_with("pelk_time", ""), false, 7},
      {"pelk_time unparsable", sample_with("pelk_time", "yesterday noon"), true},
      {"utc_time unparsable", sample_with("utc_time", "2026-13-01T00:00:00Z"), true},
      {"last live PELK time not a number", with("last_live_pelk_epoch", "1767225600.0"), true},
      // A damaged file must not yield a verdict built on a value the daemon could not read.
      {"last live UTC time not a number", with("last_live_utc_epoch", true), true},
      {"last_ok a number", with("last_ok", 1767225600.0), true},
      {"last_ok unreadable", with("last_ok", "a while ago"), true},
      {"last_ok without an offset", with("last_ok", "2026-01-01T00:00:00.000000"), true},
      {"last_ok empty", with("last_ok", ""), true},
      {"last_error not a text", with("last_error", Json::object()), true},
      {"last_api_receive_time not a text", with("last_api_receive_time", 5), true},
      {"last_api_latency_ms not a number", with("last_api_latency_ms", "182.417"), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An error recorded by the row before would otherwise pass for this row's.
    _state = initial_state();
    fs::remove(settings().CACHE_FILE);
    if (r.text) write_cache_file(*r.text);
    load_cache();
    EXPECT_EQ(contract_sequence(), r.sequence);
    // The rows without a sample have restored 7 by now, while expect_cold wants 0.
    testing::restore_sequence(0);
    expect_cold();
    if (r.load_error) {
      EXPECT_TRUE(is_load_error(_state.error.last_error)) << _state.error.last_error.value_or("(absent)");
    } else {
      EXPECT_FALSE(_state.error.last_error) << *_state.error.last_error;
    }
  }
}

TEST_F(CacheFileTest, UnreadableFileIsALoadError) {
  // A directory at the path exists but cannot be read as a file. That differs from having no file
  // at all, which starts cold without an error.
  fs::create_directory(settings().CACHE_FILE);
  load_cache();
  expect_cold();
  EXPECT_TRUE(is_load_error(_state.error.last_error)) << _state.error.last_error.value_or("(absent)");
}

TEST_F(CacheFileTest, WarmStartRestoresTheSavedValues) {
  Json p = saved_payload();
  // An error text saved before the restart comes back unchanged and is not taken for a failure of
  // this load.
  p["last_error"] = "http_503";
  load(p);
  EXPECT_EQ(_state.sync.cache, p["cache"]);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT);  // saved anchor and floor are not read
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT - 10.0);
  // The anchor is tied to the monotonic clock at load time, 1000.0 here. The time since last_ok is
  // added to the anchor, and it is zero because the wall clock still shows T.
  EXPECT_EQ(_state.clock.anchor_mono, 1000.0);
  EXPECT_EQ(_state.clock.last_served_epoch, kT);
  EXPECT_EQ(_state.error.last_error, "http_503");
  EXPECT_EQ(contract_sequence(), 7);
  EXPECT_EQ(_state.sync.last_api_latency_ms, 182.417);
  EXPECT_EQ(_state.sync.last_api_receive_time, last_ok_at(kT));
  EXPECT_EQ(_state.poll.backoff, 30.0);
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), "live");
}

// The last good sync is kept as a number beside its text; a restart must read the
// same instant out of the text the file holds, whatever offset form it was written in.
TEST_F(CacheFileTest, RestartRestoresTheLastGoodSyncAsTheInstantItsTextNames) {
  struct Row {
    const char* name;
    std::string stored;          // the file's last_ok
    std::int64_t expected_us;    // wall clock, microseconds since the epoch
  };
  const std::int64_t t_us = testing::wall_us_of(kT);
  // T is midnight UTC, and the expected values are distances from it. 00:59:50.5 at +01:00 is
  // 23:59:50.5 UTC, 9.5 s before T; 23:29:50.000001 at -00:30 is 23:59:50.000001 UTC, 9.999999 s
  // before T.
  for (const Row& r : std::vector<Row>{
           {"as a good sync writes it", last_ok_at(kT - 12.5), t_us - 12500000},
           {"in the Z form", "2025-12-31T23:59:59.999999Z", t_us - 1},
           {"with another offset and a short fraction", "2026-01-01T00:59:50.5+01:00", t_us - 9500000},
           {"with a negative offset across the year's end", "2025-12-31T23:29:50.000001-00:30", t_us - 9999999}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    Json p = saved_payload();
    p["last_ok"] = r.stored;
    load(p);
    ASSERT_TRUE(_state.sync.last_ok);
    // The text stays as the file had it and is not rewritten to +00:00; the number alone is
    // brought to UTC.
    EXPECT_EQ(_state.sync.last_ok->text(), r.stored);
    EXPECT_EQ(_state.sync.last_ok->wall_us(), r.expected_us);
  }
  // A good sync after the restart keeps the two together as well.
  mark_last_good_sync(testing::at_boot(mono_now()));
  // The wall clock still shows T, so the sync just marked has to come back as T, in place of the
  // value the last row loaded.
  save_cache();
  _state = initial_state();
  load_cache();
  ASSERT_TRUE(_state.sync.last_ok);
  EXPECT_EQ(_state.sync.last_ok->wall_us(), t_us);
  EXPECT_EQ(_state.sync.last_ok->text(), last_ok_at(kT));
}

TEST_F(CacheFileTest, SequenceIsTruncatedTowardZero) {
  struct Row {
    const char* name;
    std::optional<Json> stored;
    long long restored;
  };
  // Truncation, not rounding: 41.7 gives 41 where rounding gives 42, and -41.7 gives -41 where
  // rounding down gives -42. Null and an absent member count as 0, and none of these rows is a
  // load error.
  for (const Row& r : std::vector<Row>{{"41.7", Json(41.7), 41},
                                       {"-41.7", Json(-41.7), -41},
                                       {"integer text", Json("12"), 12},
                                       {"null", Json(nullptr), 0},
                                       {"absent", std::nullopt, 0}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    Json p = saved_payload();
    // saved_payload already carries a 7, so the absent row has to erase the member; leaving it
    // alone would restore 7.
    if (r.stored) p["contract_sequence"] = *r.stored;
    else p.erase("contract_sequence");
    load(p);
    EXPECT_EQ(contract_sequence(), r.restored);
    EXPECT_FALSE(_state.error.last_error);
  }
}

TEST_F(CacheFileTest, BareSampleSeedsItselfInHoldover) {
  // A document with pelk_time at its top level and no cache member is taken as the sample itself,
  // extra members such as note included. It also seeds the last live times. It brings no last_ok,
  // so there is a time to serve, but the mode is holdover.
  Json sample = {{"pelk_time", iso_from_epoch(kT)}, {"utc_time", iso_from_epoch(kT - 10.0)}, {"note", "x"}};
  load(sample);
  EXPECT_EQ(_state.sync.cache, sample);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT);
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT - 10.0);
  EXPECT_EQ(_state.sync.last_live_pelk_epoch, kT);
  EXPECT_EQ(_state.sync.last_live_utc_epoch, kT - 10.0);
  EXPECT_EQ(contract_sequence(), 0);
  EXPECT_FALSE(_state.error.last_error);
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), "holdover");
}

TEST_F(CacheFileTest, FloorComesFromTheSampleOrTheLargerPersistedLiveTime) {
  struct Row {
    const char* name;
    Json last_live_pelk;
    std::optional<double> last_live_after;
    double anchor_offset;
  };
  // The anchor is the larger of the sample's T and the stored live time: T + 5.0 wins, T - 5.0
  // loses. UTC keeps the sample's 10.0 s difference, so an anchor of T + 5.0 goes with a UTC
  // anchor of T - 5.0.
  for (const Row& r : std::vector<Row>{{"null", Json(nullptr), std::nullopt, 0.0},
                                       {"larger than the sample", Json(kT + 5.0), kT + 5.0, 5.0},
                                       {"smaller than the sample", Json(kT - 5.0), kT - 5.0, 0.0}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    Json p = saved_payload();
    p["last_ok"] = nullptr;  // no bridging here
    p["last_live_pelk_epoch"] = r.last_live_pelk;
    p["last_live_utc_epoch"] = kT - 99.0;  // does not enter the UTC floor
    load(p);
    EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + r.anchor_offset);
    EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + r.anchor_offset - 10.0);
    EXPECT_EQ(_state.clock.last_served_epoch, kT + r.anchor_offset);
    // Restored as stored, even where the sample's time was larger and became the anchor.
    EXPECT_EQ(_state.sync.last_live_pelk_epoch, r.last_live_after);
    EXPECT_EQ(_state.sync.last_live_utc_epoch, kT - 99.0);
  }
}

TEST_F(CacheFileTest, MissingUtcTimeGivesAUtcFloorEqualToThePelkFloor) {
  // Without utc_time the difference is zero, and that holds for the raised floor too, so both
  // anchors stand at T + 5.0. The stored last live UTC time, T - 10.0, does not fill in for it.
  Json p = saved_payload();
  p["cache"].erase("utc_time");
  p["last_ok"] = nullptr;
  p["last_live_pelk_epoch"] = kT + 5.0;
  load(p);
  EXPECT_EQ(_state.clock.anchor_pelk_epoch, kT + 5.0);
  EXPECT_EQ(_state.clock.anchor_utc_epoch, kT + 5.0);
}

TEST_F(CacheFileTest, RestartCarriesTheModelOverTheTimeSinceTheLastSync) {
  struct Row {
    const char* name;
    std::optional<double> last_ok_epoch;
    double last_live_pelk;
    std::optional<double> pelk;  // anchor and floor after the load at wall time T + 600.0
    const char* mode;
  };
  // A last_ok in the wall clock's future leaves the downtime unknown: no anchor, no time.
  for (const Row& r : std::vector<Row>{{"last_ok 600 s old", kT, kT, kT + 600.0, "holdover"},
                                       {"with a persisted last live time", kT, kT + 5.0, kT + 605.0, "holdover"},
                                       {"last_ok in the future", kT + 660.0, kT, std::nullopt, "warming"},
                                       {"last_ok absent", std::nullopt, kT, kT, "holdover"}}) {
    SCOPED_TRACE(r.name);
    _state = initial_state();
    // With last_ok at T, 600.0 s have passed and are added to the larger of sample and live time:
    // T + 600.0, or T + 5.0 + 600.0 = T + 605.0. Without last_ok the gap cannot be measured, so
    // the time stays at T.
    set_wall(kT + 600.0);
    Json p = saved_payload();
    p["last_ok"] = r.last_ok_epoch ? Json(last_ok_at(*r.last_ok_epoch)) : Json(nullptr);
    p["last_live_pelk_epoch"] = r.last_live_pelk;
    load(p);
    EXPECT_EQ(_state.clock.anchor_pelk_epoch, r.pelk);
    EXPECT_EQ(_state.clock.anchor_utc_epoch, r.pelk ? std::optional<double>(*r.pelk - 10.0) : std::nullopt);
    EXPECT_EQ(_state.clock.last_served_epoch, r.pelk);
    // A last_ok in the future is still restored; it is the anchor that is withheld.
    EXPECT_EQ(_state.sync.last_ok.has_value(), r.last_ok_epoch.has_value());
    EXPECT_EQ(_state.sync.last_live_pelk_epoch, r.last_live_pelk);  // restored as stored
    EXPECT_EQ(_state.sync.last_live_utc_epoch, kT - 10.0);
    EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), r.mode);
    EXPECT_FALSE(_state.error.last_error);
  }
}

TEST_F(CacheFileTest, QuickRestartResumesOnTheUpstreamTime) {
  set_wall(kT + 17.0);  // stopped 12 s after the last sync, started 5 s later
  load(saved_payload());
  EXPECT_STREQ(mode_text(daemon_mode(_state, testing::at_boot(mono_now()), settings())), "live");
  set_mono(1002.0);
  set_wall(kT + 19.0);
  _state.sync.last_sync_trigger = "scheduled";
  // The load carried the anchor to T + 17.0 at 1000.0, so at 1002.0 the model reads T + 19.0, the
  // same as the sample. Without those 17 s the offset would be 17000 ms and a slew would start.
  // The last sync is 19 s old, recent enough for the offset to be measured.
  install_and_log(Json{{"pelk_time", iso_from_epoch(kT + 19.0)}}, 1002.0);
  EXPECT_EQ(_state.sync.last_sync_delta_ms, 0.0);
  EXPECT_EQ(logged("api_sync_delta_within_deadband").size(), 1u);
}

TEST_F(CacheFileTest, SavedDocumentHasExactBytes) {
  // Assigned from a text alone, without mark_last_good_sync; last_ok_boot_clock_sec is expected as
  // null below.
  _state.sync.last_ok = last_ok_at(kT - 2.0);
  _state.poll.backoff = 30.0;
  _state.sync.cache = Json::parse(R"({"pelk_time": "2026-01-01T00:00:32.000000Z", "utc_time": "2026-01-01T00:00:22Z",)"
                             R"( "zone": "Zürich", "nested": {"b": 1, "a": [true, null]}})");
  _state.clock.anchor_pelk_epoch = kT + 30.0;
  _state.clock.anchor_utc_epoch = kT + 20.0;
  _state.clock.anchor_mono = 1000.0;
  _state.clock.last_served_epoch = kT + 30.125;
  _state.sync.last_live_pelk_epoch = kT + 32.0;
  _state.sync.last_live_utc_epoch = kT + 22.0;
  testing::restore_sequence(42);
  _state.sync.last_api_latency_ms = 182.417;
  _state.sync.last_api_receive_time = last_ok_at(kT - 2.0);
  save_cache();
  // Compared byte for byte, so member order, the space after commas and colons, the .0 of whole
  // floats and unescaped UTF-8 all belong to the format. The sample keeps its own order, nested
  // members included. T + 30.125 is exact in binary, so its digits do not depend on rounding.
  EXPECT_EQ(read_cache_file(),
            R"({"schema": "pelkd_v2_test", "saved_at": "2026-01-01T00:00:00.000000+00:00", )"
            R"("last_ok": "2025-12-31T23:59:58.000000+00:00", "last_error": null, "backoff": 30.0, )"
            R"("cache": {"pelk_time": "2026-01-01T00:00:32.000000Z", "utc_time": "2026-01-01T00:00:22Z", )"
            R"("zone": "Zürich", "nested": {"b": 1, "a": [true, null]}}, )"
            R"("anchor_pelk_epoch": 1767225630.0, "anchor_utc_epoch": 1767225620.0, )"
            R"("last_served_epoch": 1767225630.125, "last_live_pelk_epoch": 1767225632.0, )"
            R"("last_live_utc_epoch": 1767225622.0, "contract_sequence": 42, "last_api_latency_ms": 182.417, )"
            R"("last_api_receive_time": "2025-12-31T23:59:58.000000+00:00", "boot_id": "test-boot", )"
            R"("saved_boot_clock_sec": 1000.0, "last_ok_boot_clock_sec": null, "anchor_latency_ms": null})");
  EXPECT_FALSE(_state.error.last_error);
}

TEST_F(CacheFileTest, NothingSavedGivesNullsAndRestoresOnlyTheSequence) {
  testing::restore_sequence(9);
  save_cache();
  Json saved = Json::parse(read_cache_file());
  EXPECT_TRUE(saved["cache"].is_null());
  EXPECT_TRUE(saved["last_ok"].is_null());
  _state = initial_state();
  load_cache();
  EXPECT_EQ(contract_sequence(), 9) << "the numbers handed out while warming must not come again";
  testing::restore_sequence(0);
  expect_cold();
  // The nulls written above are valid input for the next start, so no error may be recorded.
  EXPECT_FALSE(_state.error.last_error);
}

TEST_F(CacheFileTest, NonAsciiSurvivesSaveAndLoad) {
  // The text mixes characters of two, three and four UTF-8 bytes, so each length goes through a
  // save and a load.
  Json sample = {{"pelk_time", iso_from_epoch(kT)}, {"station", "Zürich – 東京 🕰"}, {"utc_time", iso_from_epoch(kT - 10.0)}};
  _state.sync.cache = sample;
  _state.sync.last_ok = last_ok_at(kT);
  _state.error.last_error = "cache_save_error: Prüfung fehlgeschlagen";
  save_cache();
  std::string text = read_cache_file();
  EXPECT_NE(text.find("Zürich – 東京 🕰"), std::string::npos);
  // An escaped character would parse to the same text and the load below could not tell, so the
  // bytes themselves are searched.
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  _state = initial_state();
  load_cache();
  ASSERT_TRUE(_state.sync.cache);
  EXPECT_EQ(*_state.sync.cache, sample);
  EXPECT_EQ(_state.sync.cache->dump(), sample.dump());
  EXPECT_EQ(_state.error.last_error, "cache_save_error: Prüfung fehlgeschlagen");
}

TEST_F(CacheFileTest, SaveFailuresAreRecordedAndLoggedOncePerStreak) {
  std::string good_path = settings().CACHE_FILE;
  // The test does not create the directory missing, so a file cannot be opened in it; that is
  // ENOENT, the errno 2 expected below.
  std::string bad_path = (dir_ / "missing" / "pelk_cache.json").string();
  testing::restore_sequence(3);
  // ok, fail, fail, ok, fail: two streaks, two events; a success never clears last_error.
  for (const std::string& path : {good_path, bad_path, bad_path, good_path, bad_path}) {
    settings().CACHE_FILE = path;
    save_cache();
  }
  ASSERT_TRUE(_state.error.last_error);
  EXPECT_EQ(_state.error.last_error->rfind("cache_save_error: [Errno 2] ", 0), 0u) << *_state.error.last_error;
  EXPECT_EQ(contract_sequence(), 3);
  auto events = logged("cache_save_failed");
  // Three failures but two events: the second failure continues the streak of the first, and the
  // good save after it ends that streak.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "WARN");
  // last_error stems from the third failure and this event from the first. They agree because both
  // name the same path, so the message must hold nothing that changes between attempts, such as a
  // random file name.
  EXPECT_EQ("cache_save_error: " + events[0]["error"].get<std::string>(), *_state.error.last_error);
  EXPECT_EQ(logged().size(), 2u);
}

// The paths that are never written through nor moved: the refusal is an ordinary
// save failure, and what stood at the path is left exactly as it was.
TEST_F(CacheFileTest, DirectoryOrLinkAtThePathIsRefused) {
  fs::path path = settings().CACHE_FILE;
  fs::path target = dir_ / "elsewhere.json";
  fs::path nowhere = dir_ / "nowhere.json";
  write_text(target.string(), "{}");
  // Each case puts something at the path, and still_there tells whether it survived the save. The
  // dangling link is a case of its own: writing through it would create nowhere.json, while
  // replacing it would remove the link.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> still_there;
    const char* error;
  } cases[] = {
      {"directory", [&] { fs::create_directories(path / "inside"); }, [&] { return fs::is_directory(path / "inside"); },
       "it is a directory"},
      {"link to a file", [&] { fs::create_symlink(target, path); },
       [&] { return fs::is_symlink(path) && fs::read_symlink(path) == target; }, "it is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(nowhere, path); },
       [&] { return fs::is_symlink(path) && !fs::exists(nowhere); }, "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a link itself and not what it points to, so elsewhere.json survives
    // from case to case.
    fs::remove_all(path);
    c.make();
    // Otherwise the error of the case before could satisfy the check below.
    _state.error.last_error.reset();
    save_cache();
    ASSERT_TRUE(_state.error.last_error);
    EXPECT_NE(_state.error.last_error->find(c.error), std::string::npos) << *_state.error.last_error;
    EXPECT_TRUE(c.still_there());
    EXPECT_EQ(read_text(target.string()), "{}");
    // The iterator does not descend, so a directory at the path counts as one entry, inside
    // included, and elsewhere.json is the other.
    std::size_t entries = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    EXPECT_EQ(entries, 2u) << "the path and the link target only; no temporary file";
  }
}

// Contract-like clients advance the sequence and ask for a write under _lock, as
// /contract does, while a refresher-like thread saves large and small samples and a
// reader parses the file. Every write that reports success must hold the asker's
// sequence; the file only ever holds whole documents whose sequence never goes back.
class CacheWriteRaceTest : public CacheFileTest {
 protected:
  // Reads the file anew on each call; parsing throws if the document is cut off.
  long long file_sequence() { return Json::parse(read_cache_file())["contract_sequence"].get<long long>(); }

  void contract_client(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // Shared with the callback, because set_value can wake the client before it has returned. A
      // promise on this stack frame could then be destroyed while still in use.
      auto done = std::make_shared<std::promise<void>>();
      {
        std::lock_guard<Mutex> hold(_lock);
        // Number and request belong to one hold of _lock, so no other client's change comes
        // between them.
        long long own = take_contract_sequence().number;
        request_cache_write([this, own, done](bool written) {
          EXPECT_TRUE(written);
          EXPECT_GE(file_sequence(), own) << "a change was reported written before the file held it";
          done->set_value();
        });
      }
      // Waits outside the block that holds _lock; inside it, the other clients and the refresher
      // would be kept out until the write was done. Each client thus has one request open at a
      // time.
      done->get_future().wait();
    }
  }

  void refresher(const std::atomic<bool>& stop) {
    Json large = {{"pelk_time", iso_from_epoch(kT)}};
    // push_back turns the missing padding member into an array. Swapping a large sample for a far
    // smaller one means that overwriting in place could leave a cut-off document, or the tail of
    // the old one, for the reader to find.
    for (int i = 0; i < 1000; ++i) large["padding"].push_back({{"index", i}, {"text", "Zürich"}});
    const Json small = {{"pelk_time", iso_from_epoch(kT)}};
    for (int i = 0; !stop.load(); ++i) {
      long long before = 0;
      {
        std::lock_guard<Mutex> hold(_lock);
        _state.sync.cache = i % 2 == 0 ? large : small;
        // Read under the same hold that sets the sample. Clients go on during the save, so the
        // file may end up with a later number but not an earlier one.
        before = contract_sequence();
      }
      save_cache();
      EXPECT_GE(file_sequence(), before);
    }
  }

  // Parses whatever the file holds until stop, then once more; gives the number of reads.
  int read_until(const std::atomic<bool>& stop) {
    int reads = 0;
    long long newest = 0;
    for (bool last_pass = false; !last_pass;) {
      // stop is read before the file, so the last pass begins after the writers have finished and
      // sees their final document.
      last_pass = stop.load();
      std::ifstream in(settings().CACHE_FILE, std::ios::binary);
      // The reader may start before the first write, when there is no file yet. On the last pass
      // this ends the loop with the reads made so far.
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The third argument turns exceptions off, so a bad document comes back as discarded and is
      // reported. An exception leaving this thread would end the whole process.
      Json doc = Json::parse(text, nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << text.size() << " bytes";
      // 18 is the number of top-level members of a saved document, as in
      // SavedDocumentHasExactBytes. The -1 makes the caller's check for more than 0 reads fail.
      if (doc.is_discarded() || doc.size() != 18u) return -1;
      long long sequence = doc["contract_sequence"].get<long long>();
      EXPECT_GE(sequence, newest) << "the file went back to an older state";
      newest = std::max(newest, sequence);
      ++reads;
    }
    return reads;
  }
};

TEST_F(CacheWriteRaceTest, WritesCoverTheirAskersAndNeverGoBack) {
  std::atomic<bool> clients_done{false};
  std::atomic<bool> writers_done{false};
  // A plain int is enough: the reader thread assigns it once and the test looks at it after
  // joining that thread.
  int reads = 0;
  std::thread reader([&] { reads = read_until(writers_done); });
  std::thread saver([&] { refresher(clients_done); });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) clients.emplace_back([&] { contract_client(300); });
  for (auto& client : clients) client.join();
  // The order of shutdown matters. The refresher keeps saving until the clients are done, and the
  // reader is told to stop after both, so its last pass follows the last write.
  clients_done = true;
  saver.join();
  writers_done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_FALSE(_state.error.last_error);
  // 4 clients times 300 rounds, with one number taken in each; a lost or doubled number would show
  // here.
  EXPECT_EQ(file_sequence(), 1200);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // No temporary file left behind; the sequence mark lives beside the cache file.
    EXPECT_TRUE(entry.path().filename() == "pelk_cache.json" || entry.path() == sequence_mark_path()) << entry.path();
  }
}

}  // namespace
}  // namespace pelkd
