#include "pelkd/service/contract.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/refresher.hpp"

namespace pelkd {
namespace {

struct Verdict {
  std::string mode;
  bool safe_to_consume;
  const char* health;
  const char* reason;
  double valid_for;  // seconds from the serve instant; not a document member
};

struct Validity {
  double valid_until_epoch;
  const char* basis;
};

Verdict decide_unlocked(bool has_time, const std::string& mode, std::optional<double> age, bool latency_ok,
                        bool guard_active, double remaining_slew) {
  const Settings& s = settings();
  auto holdover_window = [&] {
    return std::max(0.0, std::min(s.CONTRACT_LIVE_VALID_SEC, s.CONTRACT_HOLDOVER_HARD_SEC - age.value_or(0.0)));
  };
  if (!has_time) return {"WARMING", false, "red", "warming_no_cache", 0.0};
  if (_state.quota_exhausted) return {"FAIL_CLOSED", false, "red", "quota_exhausted", 0.0};
  if (age && *age > s.CONTRACT_HOLDOVER_HARD_SEC) {
    return {"FAIL_CLOSED", false, "red", "api_unreachable_holdover_expired", 0.0};
  }
  if (mode == "LIVE" && !latency_ok) return {"DEGRADED", false, "red", "latency_exceeded_policy", 0.0};
  if (mode == "LIVE") return {"LIVE", true, "green", "fresh_api_sync", s.CONTRACT_LIVE_VALID_SEC};
  if (mode == "HOLDOVER" && age && *age > s.CONTRACT_HOLDOVER_SOFT_SEC) {
    return {"DEGRADED", true, "yellow", "holdover_soft_limit_exceeded_within_hard_policy", holdover_window()};
  }
  if (mode == "HOLDOVER") {
    return {"HOLDOVER", true, "yellow", "api_unreachable_holdover_within_soft_policy", holdover_window()};
  }
  if (mode == "REJOIN") {
    const char* reason = guard_active         ? "guarded_recovery_after_stale_holdover"
                         : remaining_slew > 0 ? "controlled_rejoin_slew_active"
                                              : "controlled_rejoin_stable";
    return {"REJOIN", true, "yellow", reason, s.CONTRACT_LIVE_VALID_SEC};
  }
  return {mode, false, "red", "state_degraded", 0.0};
}

Validity validity_for(const Verdict& verdict, double serve_epoch, std::optional<double> last_sync_epoch) {
  const Settings& s = settings();
  if (verdict.valid_for <= 0.0) return {serve_epoch, "local_serve_time_zero_validity"};
  if (verdict.mode == "LIVE" && last_sync_epoch) {
    return {*last_sync_epoch + s.CONTRACT_LIVE_VALID_SEC, "last_good_sync_plus_contract_live_valid_sec"};
  }
  if (verdict.mode == "REJOIN" && last_sync_epoch) {
    return {std::min(serve_epoch + verdict.valid_for, *last_sync_epoch + s.CONTRACT_LIVE_VALID_SEC),
            "min_local_serve_window_and_last_good_sync_live_valid_sec"};
  }
  if ((verdict.mode == "HOLDOVER" || verdict.mode == "DEGRADED") && last_sync_epoch) {
    return {std::min(serve_epoch + verdict.valid_for, *last_sync_epoch + s.CONTRACT_HOLDOVER_HARD_SEC),
            "local_serve_window_bounded_by_holdover_hard_limit"};
  }
  return {serve_epoch + verdict.valid_for, "local_serve_time_plus_valid_for"};
}

std::string request_id_for(long long sequence) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "local-%016lld", sequence);
  return buffer;
}

Json epoch_text_or_null(const std::optional<double>& epoch) {
  return epoch ? Json(iso_from_epoch(*epoch)) : Json(nullptr);
}

}  // namespace

const char* contract_mode_from_daemon_mode_unlocked(const std::string& mode) {
  if (mode == kModeLive) return "LIVE";
  if (mode == kModeHoldover) return "HOLDOVER";
  if (mode == kModeSlewing) return "REJOIN";
  if (mode == kModeWarming) return "WARMING";
  return "DEGRADED";
}

std::string sha256_hex(const std::string& text) {
  // Fetched once: an implicit fetch on every digest costs more than the digest itself.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, sha256, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string anchor_material_unlocked() {
  auto text = [](const std::optional<std::string>& value) { return value ? *value : std::string("None"); };
  auto epoch = [](const std::optional<double>& value) {
    return value ? format_double_plain(*value) : std::string("None");
  };
  return text(_state.last_ok) + "|" + text(_state.last_api_receive_time) + "|" + epoch(_state.last_live_pelk_epoch) +
         "|" + epoch(_state.last_live_utc_epoch);
}

Json contract_snapshot_unlocked(double now_mono) {
  const Settings& s = settings();
  maybe_finalize_slew_unlocked(now_mono);
  std::int64_t serve_wall_us = wall_now_us();
  std::string local_serve_time = iso_from_wall_us(serve_wall_us, "+00:00");
  std::string daemon_mode = mode_unlocked(now_mono);
  std::string mode = contract_mode_from_daemon_mode_unlocked(daemon_mode);
  std::optional<double> age = cache_age_sec_unlocked();
  ModelEpochs served = apply_serve_floor_unlocked(model_epochs_unlocked(now_mono));
  long long sequence = ++_state.contract_sequence;
  bool latency_ok = !_state.last_api_latency_ms || *_state.last_api_latency_ms <= s.CONTRACT_MAX_API_LATENCY_MS;
  double remaining_slew = slew_remaining_sec_unlocked(now_mono);

  bool guard_active = false;
  if (_state.rejoin_guard_until_mono) {
    if (now_mono < *_state.rejoin_guard_until_mono) {
      guard_active = true;
      mode = "REJOIN";
    } else {
      _state.rejoin_guard_until_mono.reset();
      _state.rejoin_guard_reason.reset();
    }
  }
  std::string rejoin_state = "none";
  if (mode == "REJOIN") {
    if (guard_active) {
      rejoin_state = _state.rejoin_guard_reason && !_state.rejoin_guard_reason->empty() ? *_state.rejoin_guard_reason
                                                                                         : "guarded_recovery";
    } else {
      rejoin_state = remaining_slew > 0 ? "slewing" : "stable";
    }
  }

  Verdict verdict = decide_unlocked(served.has_time(), mode, age, latency_ok, guard_active, remaining_slew);
  bool has_last_ok = _state.last_ok && !_state.last_ok->empty();
  std::optional<double> last_sync_epoch;
  if (has_last_ok) {
    if (auto us = parse_iso_utc_us(*_state.last_ok)) last_sync_epoch = static_cast<double>(*us) / 1e6;
  }
  Validity validity = validity_for(verdict, static_cast<double>(serve_wall_us) / 1e6, last_sync_epoch);

  double latency_component = _state.last_api_latency_ms.value_or(0.0);
  double age_component = age.value_or(0.0);
  double uncertainty_ms =
      round3(std::max(1.0, latency_component) + age_component / 3600.0 * s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR);
  double slew_threshold_ms = _state.last_slew_threshold_ms.value_or(round3(s.MIN_SLEW_DELTA_SEC * 1000.0));

  Json doc = Json::object();
  doc["schema"] = "pelk-daemon-time-contract-v1";
  doc["version"] = s.CONTRACT_VERSION;
  doc["service"] = kServiceName;
  doc["mode"] = verdict.mode;
  doc["daemon_mode"] = daemon_mode;
  doc["safe_to_consume"] = verdict.safe_to_consume;
  doc["reason"] = verdict.reason;
  doc["health"] = verdict.health;
  doc["pelk_time"] = epoch_text_or_null(served.pelk);
  doc["utc_time"] = epoch_text_or_null(served.utc);
  doc["monotonic_sequence"] = sequence;
  doc["monotonic_sequence_semantics"] = "per_contract_serve";
  doc["last_good_sync"] = json_or_null(_state.last_ok);
  doc["cache_age_seconds"] = round3_or_null(age);
  doc["api_latency_ms"] = json_or_null(_state.last_api_latency_ms);
  doc["local_receive_time"] = json_or_null(_state.last_api_receive_time);
  doc["local_serve_time"] = local_serve_time;
  doc["valid_until"] = iso_from_epoch(validity.valid_until_epoch);
  doc["valid_until_basis"] = validity.basis;
  doc["operational_bound_ms"] = uncertainty_ms;
  doc["rejoin_state"] = rejoin_state;
  doc["rejoin_guard_active"] = guard_active;
  doc["last_sync_trigger"] = json_or_null(_state.last_sync_trigger);
  doc["last_sync_delta_ms"] = json_or_null(_state.last_sync_delta_ms);
  doc["slew_threshold_ms"] = slew_threshold_ms;
  doc["last_recovery_holdover_age_sec"] = json_or_null(_state.last_recovery_holdover_age_sec);
  doc["slew_remaining_sec"] = round3(remaining_slew);
  doc["request_id"] = request_id_for(sequence);
  doc["quota_status"] = _state.quota_status;
  doc["policy_profile"] = s.RC5_POLICY_PROFILE;
  doc["holdover_policy_version"] = s.RC5_HOLDOVER_POLICY_VERSION;
  doc["holdover_age_sec"] = verdict.mode == "LIVE" ? Json(nullptr) : round3_or_null(age);
  doc["max_holdover_sec"] = s.CONTRACT_HOLDOVER_HARD_SEC;
  doc["uncertainty_ms"] = uncertainty_ms;
  doc["uncertainty_growth_rate_ms_per_hour"] = s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR;
  doc["uncertainty_ms_basis"] = s.RC5_UNCERTAINTY_MS_BASIS;
  doc["oscillator_class_declared"] = s.RC5_OSCILLATOR_CLASS_DECLARED;
  doc["last_upstream_anchor_time"] = json_or_null(_state.last_ok);
  doc["last_upstream_anchor_hash"] = has_last_ok ? Json(sha256_hex(anchor_material_unlocked())) : Json(nullptr);
  doc["source_lineage"] = Json::array(
      {"pelk_api", "pelk_daemon_rc3_base", "rc4_72h_holdover_policy", "rc5_oskel_witness_contract"});
  Json witness = Json::object();
  witness["enabled"] = true;
  witness["layer"] = "OSKEL";
  witness["policy"] = "advisory_only";
  witness["role"] = "out_of_band_attestation";
  witness["discovery"] = "/witness";
  witness["effect_on_safe_to_consume"] = "none";
  doc["witness_ref"] = std::move(witness);
  Json policy = Json::object();
  policy["contract_live_valid_sec"] = s.CONTRACT_LIVE_VALID_SEC;
  policy["contract_holdover_soft_sec"] = s.CONTRACT_HOLDOVER_SOFT_SEC;
  policy["contract_holdover_hard_sec"] = s.CONTRACT_HOLDOVER_HARD_SEC;
  policy["contract_max_api_latency_ms"] = s.CONTRACT_MAX_API_LATENCY_MS;
  policy["contract_rejoin_guard_sec"] = s.CONTRACT_REJOIN_GUARD_SEC;
  doc["policy"] = std::move(policy);
  return doc;
}

Json serve_contract_unlocked(double now_mono) {
  client_wake_up_unlocked(now_mono, "client_contract");
  Json doc = contract_snapshot_unlocked(now_mono);
  log_contract_transition_unlocked(doc["mode"].get<std::string>(), doc["reason"].get<std::string>(),
                                   doc["safe_to_consume"].get<bool>());
  json_log("contract_served", "INFO",
           {{"request_id", doc["request_id"]},
            {"mode", doc["mode"]},
            {"reason", doc["reason"]},
            {"safe_to_consume", doc["safe_to_consume"]},
            {"cache_age_seconds", doc["cache_age_seconds"]},
            {"api_latency_ms", doc["api_latency_ms"]},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  return doc;
}

void contract(ReplyWriter& reply) {
  std::shared_ptr<DeferredReply> held = reply.defer();
  auto doc = std::make_shared<Json>();
  std::lock_guard<std::mutex> hold(_lock);
  *doc = serve_contract_unlocked(mono_now());
  request_cache_write_unlocked([held, doc](bool) {
    held->send_rendered([doc](std::string& body) { append_json_reply(body, *doc); });
  });
}

}  // namespace pelkd
