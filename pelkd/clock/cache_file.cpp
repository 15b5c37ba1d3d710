#include "pelkd/clock/cache_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kLoadErrorPrefix = "cache_load_error: ";

// A stored number; refused when it is not a finite number (a damaged file can say 1e999).
std::optional<double> optional_number(const Json& payload, const char* member) {
  auto it = payload.find(member);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw std::invalid_argument(std::string(member) + " is not a number");
  double value = it->get<double>();
  if (!std::isfinite(value)) throw std::invalid_argument(std::string(member) + " is not a finite number");
  return value;
}

std::optional<std::string> optional_text(const Json& payload, const char* member) {
  auto it = payload.find(member);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(member) + " is not a text");
  return it->get<std::string>();
}

// A persisted last live time: the stored epoch (absent when null), else the sample's own.
std::optional<double> persisted_epoch(const Json& payload, const char* member, double sample_epoch) {
  if (!payload.contains(member)) return sample_epoch;
  auto stored = optional_number(payload, member);
  if (stored) checked_sample_epoch(*stored, member);
  return stored;
}

// The stored sequence; absent, null, false and 0 give 0.
long long sequence_from_json(const Json& payload) {
  auto it = payload.find("contract_sequence");
  if (it == payload.end() || is_falsy(*it)) return 0;
  return integer_from_json(*it, "contract_sequence");
}

}  // namespace

Json build_cache_snapshot() {
  Json doc = Json::object();
  doc["schema"] = kCacheSchema;
  doc["saved_at"] = utcnow_iso();
  doc["last_ok"] = json_or_null(_state.sync.last_ok);
  doc["last_error"] = json_or_null(_state.error.last_error);
  doc["backoff"] = _state.poll.backoff;
  doc["cache"] = _state.sync.cache ? *_state.sync.cache : Json(nullptr);
  doc["anchor_pelk_epoch"] = json_or_null(_state.clock.anchor_pelk_epoch);
  doc["anchor_utc_epoch"] = json_or_null(_state.clock.anchor_utc_epoch);
  doc["last_served_epoch"] = json_or_null(_state.clock.last_served_epoch.get());
  doc["last_live_pelk_epoch"] = json_or_null(_state.sync.last_live_pelk_epoch);
  doc["last_live_utc_epoch"] = json_or_null(_state.sync.last_live_utc_epoch);
  doc["contract_sequence"] = contract_sequence();
  doc["last_api_latency_ms"] = json_or_null(_state.sync.last_api_latency_ms);
  doc["last_api_receive_time"] = json_or_null(_state.sync.last_api_receive_time);
  return doc;
}

void save_cache() {
  auto written = std::make_shared<std::promise<bool>>();
  std::future<bool> ended = written->get_future();
  {
    StateLock hold(StateLock::kNoPublish);
    request_cache_write([written](bool ok) { written->set_value(ok); });
  }
  ended.wait();
}

void load_cache() {
  try {
    auto text = read_file_if_exists(settings().CACHE_FILE, kFileJsonLimits.max_bytes);
    if (!text) return;
    Json payload = parse_json_document(*text, kFileJsonLimits);
    StateLock hold;
    seed_from_payload(payload);
  } catch (const std::exception& e) {
    report_cache_load_failure(e.what());
  }
}

void report_cache_load_failure(const std::string& error) {
  {
    StateLock hold;
    record_load_error(std::string(kLoadErrorPrefix) + error);
  }
  json_log("cache_load_failed", "WARN",
           {{"error", error}, {"source_authority", kSourceAuthority}, {"local_role", kLocalRole}});
}

void seed_from_payload(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("cache document is not a JSON object");
  auto cache_member = payload.find("cache");
  const Json& sample = cache_member != payload.end() ? *cache_member : payload;
  auto pelk_member = sample.is_object() ? sample.find("pelk_time") : sample.end();
  if (!sample.is_object() || pelk_member == sample.end() || is_falsy(*pelk_member)) {
    // Without a sample there is no time to seed, but the contracts of a daemon that
    // never reached the upstream were handed out all the same: their numbers must not
    // come again.
    resume_contract_sequence(sequence_from_json(payload));
    return;
  }
  SampleTimes times = read_sample_times(sample);

  // Values of the wrong type or out of range could only come from a damaged file;
  // every one is refused before anything is written, so such a file starts the
  // daemon cold and every later verdict is built on values it could read.
  auto persisted_pelk = persisted_epoch(payload, "last_live_pelk_epoch", times.pelk);
  auto persisted_utc = persisted_epoch(payload, "last_live_utc_epoch", times.utc);
  auto last_ok = optional_text(payload, "last_ok");
  if (last_ok) {
    auto last_ok_us = parse_iso_utc_us(*last_ok);
    if (!last_ok_us) throw std::invalid_argument("last_ok is not a timestamp with an offset");
    checked_sample_epoch(static_cast<double>(*last_ok_us) / 1e6, "last_ok");
  }
  auto last_error = optional_text(payload, "last_error");
  auto latency = optional_number(payload, "last_api_latency_ms");
  if (latency && *latency < 0) throw std::invalid_argument("last_api_latency_ms is negative");
  auto receive_time = optional_text(payload, "last_api_receive_time");
  long long sequence = sequence_from_json(payload);

  double floor = std::max(times.pelk, persisted_pelk.value_or(times.pelk));
  // The model resumes where the upstream is now, not where it was at the last sync:
  // the wall-clock time since that sync (the downtime included) is carried over.
  // A last good sync in the wall clock's future means the wall clock went back since
  // then, so the downtime cannot be told: the model stays unanchored (the daemon warms
  // and the first sample re-anchors) rather than serving a time off by an unknown amount.
  auto since_last_ok = age_of_iso_sec(last_ok);
  bool downtime_known = !since_last_ok || *since_last_ok >= 0.0;
  double now_mono = mono_now();

  _state.sync.cache = sample;
  if (downtime_known) {
    floor += since_last_ok.value_or(0.0);
    reanchor(_state.clock, floor, floor - (times.pelk - times.utc), now_mono);
  } else {
    drop_corrections(_state.clock);
  }
  _state.sync.last_ok = last_ok;
  // As far back on the monotonic clock as the wall clock puts it; a sync in the wall
  // clock's future counts from the load.
  _state.sync.last_ok_mono =
      last_ok ? std::optional<double>(now_mono - std::max(0.0, since_last_ok.value_or(0.0))) : std::nullopt;
  restore_error(last_error);
  _state.sync.last_live_pelk_epoch = persisted_pelk;
  _state.sync.last_live_utc_epoch = persisted_utc;
  resume_contract_sequence(sequence);
  _state.sync.last_api_latency_ms = latency;
  _state.sync.last_api_receive_time = receive_time;
}

}  // namespace pelkd
