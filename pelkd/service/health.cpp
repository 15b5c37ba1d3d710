#include "pelkd/service/health.hpp"

#include <mutex>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {

double poll_interval_seconds_unlocked(const std::string& daemon_mode, double now_mono) {
  if (daemon_mode == kModeHoldover) return settings().HOLDOVER_RETRY_SEC;
  return target_live_refresh_sec_unlocked(now_mono);
}

namespace {

// The members both documents share: the quota, the configuration and the poll interval.
void add_quota_and_config_unlocked(Json& doc, const std::string& daemon_mode, double now_mono) {
  const Settings& s = settings();
  doc["quota_status"] = _state.quota_status;
  doc["requests_used"] = _state.requests_used;
  doc["requests_limit"] = s.REQUESTS_LIMIT;
  doc["config_source"] = s.CONFIG_FILE;
  doc["config_present"] = s.config_present();
  doc["api_key_present"] = s.API_KEY_PRESENT;
  doc["poll_interval_seconds"] = poll_interval_seconds_unlocked(daemon_mode, now_mono);
}

}  // namespace

Json health_document_unlocked(double now_mono) {
  maybe_finalize_slew_unlocked(now_mono);
  std::optional<double> age = cache_age_sec_unlocked();
  std::string daemon_mode = mode_unlocked(now_mono);
  double remaining_slew = slew_remaining_sec_unlocked(now_mono);
  bool in_holdover = daemon_mode == kModeHoldover;

  Json doc = Json::object();
  doc["service"] = "pelkd";
  doc["status"] = _state.quota_exhausted ? std::string("error") : daemon_mode;
  doc["mode"] = "daemon";
  doc["last_sync"] = json_or_null(_state.last_ok);
  doc["last_error"] = json_or_null(_state.last_error);
  doc["holdover_since"] = in_holdover ? json_or_null(_state.last_ok) : Json(nullptr);
  add_quota_and_config_unlocked(doc, daemon_mode, now_mono);
  doc["backoff_sec"] = _state.backoff;
  doc["has_cache"] = _state.cache.has_value();
  doc["cache_age_sec"] = round3_or_null(age);
  doc["holdover_active"] = in_holdover;
  doc["slew_active"] = _state.slew_end_mono.has_value();
  doc["slew_remaining_sec"] = round3(remaining_slew);
  doc["last_served_epoch"] = json_or_null(_state.last_served_epoch);
  doc["now"] = utcnow_iso();
  return doc;
}

Json status_document_unlocked(double now_mono) {
  const Settings& s = settings();
  std::string daemon_mode = mode_unlocked(now_mono);
  Json doc = Json::object();
  doc["version"] = s.DAEMON_VERSION;
  doc["status"] = daemon_mode;
  add_quota_and_config_unlocked(doc, daemon_mode, now_mono);
  doc["next_poll_seconds"] = _state.backoff;
  doc["last_sync"] = json_or_null(_state.last_ok);
  doc["last_error"] = json_or_null(_state.last_error);
  doc["cache_present"] = _state.cache.has_value();
  doc["usage_period_start"] = json_or_null(_state.usage_period_start);
  return doc;
}

// The documents are the handlers' own copies, so they are serialised after _lock is released.
void health(ReplyWriter& reply) {
  Json doc;
  {
    std::lock_guard<std::mutex> hold(_lock);
    doc = health_document_unlocked(mono_now());
  }
  append_json_reply(reply.body(), doc);
}

void status(ReplyWriter& reply) {
  Json doc;
  {
    std::lock_guard<std::mutex> hold(_lock);
    doc = status_document_unlocked(mono_now());
  }
  append_json_reply(reply.body(), doc);
}

}  // namespace pelkd
