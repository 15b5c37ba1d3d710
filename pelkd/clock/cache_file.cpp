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
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/sample_check.hpp"
#include "pelkd/model/trusted_time.hpp"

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
std::optional<double> persisted_epoch(const Json& payload, const char* member, double sample_epoch,
                                      double reference_epoch, const Settings& s) {
  if (!payload.contains(member)) return sample_epoch;
  auto stored = optional_number(payload, member);
  if (stored) checked_sample_epoch(*stored, member, reference_epoch, s.MAX_SAMPLE_SKEW_SEC);
  return stored;
}

// How a warm start bridges the time since the last good sync.
struct DowntimeBridge {
  std::optional<double> since_last_ok_sec;  // absent: cannot be told; the daemon waits for a sample
  std::optional<double> last_ok_mono;
  bool same_boot = false;     // bridged by the boot clock, which counted the downtime itself
  double allowance_ms = 0.0;  // for a wall clock that bridged a reboot
  bool unvouched = false;     // that wall clock had no time service behind it
};

// Within the boot that wrote the file the boot clock bridges the downtime, so a wall
// clock changed meanwhile changes nothing. Otherwise only the wall clock saw the
// downtime: it bridges, with an allowance for a clock that ran while the host was off,
// unless it went back since the last sync or lies below the build date. It bridges only
// as far as the kernel vouches for it: its maxerror joins the allowance while a time
// service keeps it synchronised; unsynchronised (a hardware clock kept in local time
// reads hours off), the bridged time is not safe until a sample confirms it.
DowntimeBridge bridge_downtime(const Json& payload, const std::optional<WallStamp>& last_ok, const Instant& now,
                               const Settings& s) {
  const double now_mono = now.boot_sec;
  DowntimeBridge bridge;
  auto stored_boot = optional_text(payload, "boot_id");
  auto saved_mono = optional_number(payload, "saved_boot_clock_sec");
  auto last_ok_boot = optional_number(payload, "last_ok_boot_clock_sec");
  std::string boot = boot_id();
  if (last_ok && stored_boot && !boot.empty() && *stored_boot == boot && last_ok_boot && saved_mono &&
      *last_ok_boot <= *saved_mono && *saved_mono <= now_mono) {
    bridge.same_boot = true;
    bridge.since_last_ok_sec = now_mono - *last_ok_boot;
    bridge.last_ok_mono = *last_ok_boot;
    return bridge;
  }
  std::optional<double> since_last_ok;  // wall clock: now minus last_ok, seconds
  if (auto last_ok_us = last_ok ? last_ok->wall_us() : std::nullopt) {
    since_last_ok = static_cast<double>(now.wall_us - *last_ok_us) / 1e6;
  }
  bool downtime_known = (!since_last_ok || *since_last_ok >= 0.0) && now.wall_epoch() >= build_epoch();
  if (downtime_known) {
    bridge.since_last_ok_sec = since_last_ok.value_or(0.0);
    bridge.allowance_ms = s.DOWNTIME_CLOCK_ALLOWANCE_PPM * 1e-6 * *bridge.since_last_ok_sec * 1000.0;
    KernelClockStatus kernel = kernel_clock_status();
    if (kernel.synchronised) bridge.allowance_ms += kernel.max_error_ms;
    bridge.unvouched = !kernel.synchronised;
  }
  // As far back on the boot clock as the wall clock puts it; a sync in the wall
  // clock's future counts from the load.
  if (last_ok) bridge.last_ok_mono = now_mono - std::max(0.0, since_last_ok.value_or(0.0));
  return bridge;
}

// The stored sequence; absent, null, false and 0 give 0.
long long sequence_from_json(const Json& payload) {
  auto it = payload.find("contract_sequence");
  if (it == payload.end() || is_falsy(*it)) return 0;
  return integer_from_json(*it, "contract_sequence");
}

// The members of a cache document beside its sample. Values of the wrong type or out
// of range could only come from a damaged file; every one is refused before anything
// is written, so such a file starts the daemon cold and every later verdict is built
// on values it could read.
struct StoredValues {
  std::optional<double> persisted_pelk, persisted_utc;
  std::optional<WallStamp> last_ok;  // read once here: every request takes its age
  std::optional<std::string> last_error, receive_time;
  std::optional<double> latency, anchor_latency, anchor_inherited;
  long long sequence = 0;
  DowntimeBridge bridge;
  std::optional<double> last_served;  // read within the same boot only
};

StoredValues read_stored_values(const Json& payload, const SampleTimes& times, const Instant& now,
                                const Settings& s) {
  StoredValues v;
  const double reference = untrusted_reference_epoch(now);
  v.persisted_pelk = persisted_epoch(payload, "last_live_pelk_epoch", times.pelk, reference, s);
  v.persisted_utc = persisted_epoch(payload, "last_live_utc_epoch", times.utc, reference, s);
  if (std::optional<std::string> text = optional_text(payload, "last_ok")) v.last_ok = std::move(*text);
  if (v.last_ok) {
    const std::optional<std::int64_t>& last_ok_us = v.last_ok->wall_us();
    if (!last_ok_us) throw std::invalid_argument("last_ok is not a timestamp with an offset");
    checked_sample_epoch(static_cast<double>(*last_ok_us) / 1e6, "last_ok", reference, s.MAX_SAMPLE_SKEW_SEC);
  }
  v.last_error = optional_text(payload, "last_error");
  v.latency = optional_number(payload, "last_api_latency_ms");
  if (v.latency && *v.latency < 0) throw std::invalid_argument("last_api_latency_ms is negative");
  v.anchor_latency = optional_number(payload, "anchor_latency_ms");
  if (v.anchor_latency && *v.anchor_latency < 0) throw std::invalid_argument("anchor_latency_ms is negative");
  v.anchor_inherited = optional_number(payload, "anchor_inherited_ms");
  if (v.anchor_inherited && !(*v.anchor_inherited >= 0)) throw std::invalid_argument("anchor_inherited_ms is negative");
  v.receive_time = optional_text(payload, "last_api_receive_time");
  v.sequence = sequence_from_json(payload);
  v.bridge = bridge_downtime(payload, v.last_ok, now, s);
  if (v.bridge.same_boot) {
    v.last_served = optional_number(payload, "last_served_epoch");
    if (v.last_served) checked_sample_epoch(*v.last_served, "last_served_epoch", reference, s.MAX_SAMPLE_SKEW_SEC);
  }
  return v;
}

}  // namespace

Json build_cache_snapshot() {
  const Instant now = read_instant();
  Json doc = Json::object();
  doc["schema"] = kCacheSchema;
  doc["saved_at"] = iso_from_wall_us(now.wall_us, "+00:00");
  doc["last_ok"] = _state.sync.last_ok ? Json(_state.sync.last_ok->text()) : Json(nullptr);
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
  // Boot-clock readings compare only within the boot that took them.
  doc["boot_id"] = boot_id();
  doc["saved_boot_clock_sec"] = now.boot_sec;
  doc["last_ok_boot_clock_sec"] =
      _state.sync.last_ok_mono_from_wall ? Json(nullptr) : json_or_null(_state.sync.last_ok_mono);
  doc["anchor_latency_ms"] = json_or_null(_state.sync.anchor_latency_ms);
  // Absent reads as 0.0: a file from a daemon that takes its samples straight from the upstream.
  if (_state.sync.anchor_inherited_ms != 0.0) doc["anchor_inherited_ms"] = _state.sync.anchor_inherited_ms;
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
  json_log(Event::kCacheLoadFailed, "WARN",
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
  const Settings& s = settings();
  const Instant now = read_instant();
  const double now_mono = now.boot_sec;
  SampleTimes times = read_sample_times(sample, untrusted_reference_epoch(now), s.MAX_SAMPLE_SKEW_SEC);
  StoredValues stored = read_stored_values(payload, times, now, s);

  double floor = std::max(times.pelk, stored.persisted_pelk.value_or(times.pelk));
  _state.sync.cache = sample;
  if (stored.bridge.since_last_ok_sec) {
    // The model resumes where the upstream is now, not where it was at the last sync.
    floor += *stored.bridge.since_last_ok_sec;
    reanchor(_state.clock, floor, floor - (times.pelk - times.utc), now_mono);
    restart_kept_floor(floor);
    // Within one boot nothing served before the restart is served again lower.
    if (stored.last_served) keep_served(_state.clock.last_served_epoch.raise_to(*stored.last_served));
  } else {
    drop_corrections(_state.clock);
  }
  _state.sync.last_ok = stored.last_ok;
  _state.sync.last_ok_mono = stored.bridge.last_ok_mono;
  _state.sync.last_ok_mono_from_wall = !stored.bridge.same_boot;
  _state.sync.downtime_allowance_ms = stored.bridge.allowance_ms;
  _state.sync.downtime_unvouched = stored.bridge.unvouched;
  restore_error(stored.last_error);
  _state.sync.last_live_pelk_epoch = stored.persisted_pelk;
  _state.sync.last_live_utc_epoch = stored.persisted_utc;
  resume_contract_sequence(stored.sequence);
  _state.sync.last_api_latency_ms = stored.latency;
  _state.sync.anchor_latency_ms = stored.anchor_latency;
  _state.sync.anchor_inherited_ms = stored.anchor_inherited.value_or(0.0);
  _state.sync.last_api_receive_time = stored.receive_time;
}

}  // namespace pelkd
