#include "pelkd/sync/fetch.hpp"

#include <mutex>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/https_client.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {


bool skip_for_missing_key(const std::string& trigger) {
  {
    StateLock hold;
    record_poll_error_unlocked("missing_api_key");
    _state.backoff = settings().HOLDOVER_RETRY_SEC;
  }
  json_log("api_sync_skipped_missing_key", "WARN",
           {{"sync_trigger", trigger},
            {"reason", "missing_api_key"},
            {"api_key_present", false},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  return false;
}

// Rolls the period, then refuses while the quota is exhausted, else counts the
// request. Returns false when the poll is skipped.
bool count_request_or_skip(const std::string& trigger) {
  StateLock hold;
  maybe_roll_usage_period_unlocked();
  if (_state.quota_exhausted) {
    record_poll_error_unlocked("quota_exhausted");
    _state.backoff = settings().IDLE_REFRESH_SEC;
    json_log("api_sync_skipped_quota_exhausted", "WARN",
             {{"sync_trigger", trigger},
              {"reason", "quota_exhausted"},
              {"quota_status", _state.quota_status},
              {"requests_used", _state.requests_used},
              {"requests_limit", settings().REQUESTS_LIMIT},
              {"source_authority", kSourceAuthority},
              {"local_role", kLocalRole}});
    return false;
  }
  mark_request_used_unlocked();
  _state.backoff = settings().HOLDOVER_RETRY_SEC;
  return true;
}

bool record_http_failure(const std::string& trigger, long status, double latency_ms, const std::string& receive_time) {
  std::string reason = "http_" + std::to_string(status);
  double rounded_latency = round3(latency_ms);
  {
    StateLock hold;
    record_poll_error_unlocked(reason);
    _state.backoff = settings().HOLDOVER_RETRY_SEC;
    _state.last_api_latency_ms = rounded_latency;
    _state.last_api_receive_time = receive_time;
  }
  json_log("api_sync_failure", "WARN",
           {{"sync_trigger", trigger},
            {"reason", reason},
            {"http_status", status},
            {"api_latency_ms", rounded_latency},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  save_usage();
  return false;
}

bool record_request_exception(const std::string& trigger, const std::string& kind, const std::string& message) {
  {
    StateLock hold;
    record_poll_error_unlocked("req_error: " + message);
    _state.backoff = settings().HOLDOVER_RETRY_SEC;
  }
  json_log("api_sync_failure", "WARN",
           {{"sync_trigger", trigger},
            {"reason", "request_exception"},
            {"error_type", kind},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  save_usage();
  return false;
}

Json parse_sample(const std::string& body) {
  try {
    return parse_json_document(body, kSampleJsonLimits);
  } catch (const std::exception& e) {
    throw SyncFailure("JSONDecodeError", e.what());
  }
}

// Installs the sample and records the good sync; returns the success event's fields.
LogFields install_sample(const std::string& trigger, const Json& sample, double installed_mono, double latency_ms,
                         const std::string& receive_time) {
  StateLock hold;
  _state.last_sync_trigger = trigger;
  install_live_anchor_unlocked(sample, installed_mono);
  mark_last_good_sync_unlocked();
  _state.last_error.reset();
  _state.last_error_from_load = false;
  _state.backoff = target_live_refresh_sec_unlocked(installed_mono);
  double rounded_latency = round3(latency_ms);
  _state.last_api_latency_ms = rounded_latency;
  _state.last_api_receive_time = receive_time;
  return {{"api_latency_ms", rounded_latency},
          {"mode", mode_unlocked(installed_mono)},
          {"quota_status", _state.quota_status},
          {"requests_used", _state.requests_used},
          {"requests_limit", settings().REQUESTS_LIMIT},
          {"source_authority", kSourceAuthority},
          {"local_role", kLocalRole}};
}

// Runs the steps of a poll from the sending on; any failure they throw takes the
// failure path.
template <class Steps>
bool recording_failures(const std::string& trigger, Steps&& steps) {
  try {
    return steps();
  } catch (const SyncFailure& failure) {
    return record_request_exception(trigger, failure.kind, failure.what());
  } catch (const std::exception& failure) {
    return record_request_exception(trigger, "RequestError", failure.what());
  }
}

}  // namespace

bool apply_reply(const std::string& sync_trigger, const HttpsReply& reply, double latency_ms,
                 const std::string& receive_time) {
  return recording_failures(sync_trigger, [&] {
    if (reply.status != 200) return record_http_failure(sync_trigger, reply.status, latency_ms, receive_time);
    Json sample = parse_sample(reply.body);
    double installed_mono = mono_now();
    LogFields success = install_sample(sync_trigger, sample, installed_mono, latency_ms, receive_time);
    json_log("api_sync_success", "INFO", success);
    save_cache();
    save_usage();
    return true;
  });
}

bool fetch_once(const std::string& sync_trigger) {
  const Settings& s = settings();
  if (!s.API_KEY_PRESENT) return skip_for_missing_key(sync_trigger);
  return recording_failures(sync_trigger, [&] {
    // Loaded before the latency clock starts: the load is no part of the exchange.
    // A request refused here (no library, a URL it will not send to) never leaves
    // the host, so it is checked before the request is counted.
    LoadedCurlLibrary curl;
    check_upstream_url(curl.entries(), s.API_URL);
    if (!count_request_or_skip(sync_trigger)) return false;
    save_usage();
    double sent_mono = mono_now();
    HttpsReply reply = https_get(curl.entries(), s.API_URL, *s.API_KEY, s.HTTP_TIMEOUT);
    double latency_ms = (mono_now() - sent_mono) * 1000.0;
    return apply_reply(sync_trigger, reply, latency_ms, utcnow_iso());
  });
}

}  // namespace pelkd
