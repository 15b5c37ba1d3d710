#include "pelkd/service/now.hpp"

#include <mutex>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/refresher.hpp"

namespace pelkd {
namespace {

Json no_cache_yet() {
  Json doc = Json::object();
  doc["status"] = "no_cache_yet";
  doc["now"] = utcnow_iso();
  return doc;
}

double confidence_for(const std::string& daemon_mode) {
  if (daemon_mode == kModeLive) return 1.0;
  if (daemon_mode == kModeHoldover) return 0.5;
  return 0.0;
}

}  // namespace

std::string joined_source(const Json& sample, const std::string& daemon_mode) {
  auto member = sample.find("source");
  std::string source = "unknown";
  if (member != sample.end() && !is_falsy(*member)) {
    // A source that is not a text is written in its compact JSON form.
    source = member->is_string() ? member->get<std::string>() : dump_sorted_ascii(*member);
  }
  return source + "|daemon_" + daemon_mode;
}

Json now_document_unlocked(double now_mono) {
  client_wake_up_unlocked(now_mono, "client_now");
  maybe_finalize_slew_unlocked(now_mono);
  if (!_state.cache) return no_cache_yet();
  ModelEpochs model = model_epochs_unlocked(now_mono);
  if (!model.has_time()) return no_cache_yet();
  ModelEpochs served = apply_serve_floor_unlocked(model);
  std::string daemon_mode = mode_unlocked(now_mono);
  std::optional<double> age = cache_age_sec_unlocked();
  double remaining_slew = slew_remaining_sec_unlocked(now_mono);

  Json doc = *_state.cache;
  doc["pelk_time"] = iso_from_epoch(*served.pelk);
  doc["utc_time"] = iso_from_epoch(*served.utc);
  doc["daemon_mode"] = daemon_mode;
  doc["daemon_last_ok"] = json_or_null(_state.last_ok);
  doc["daemon_cache_age_sec"] = round3_or_null(age);
  doc["daemon_slew_remaining_sec"] = round3(remaining_slew);
  doc["quota_status"] = _state.quota_status;
  doc["requests_used"] = _state.requests_used;
  doc["requests_limit"] = settings().REQUESTS_LIMIT;
  doc["confidence"] = confidence_for(daemon_mode);
  doc["source"] = joined_source(*_state.cache, daemon_mode);
  return doc;
}

void now(ReplyWriter& reply) {
  Json doc;
  {
    std::lock_guard<std::mutex> hold(_lock);
    doc = now_document_unlocked(mono_now());
  }
  append_json_reply(reply.body(), doc);
}

}  // namespace pelkd
