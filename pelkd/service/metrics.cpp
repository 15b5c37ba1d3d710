#include "pelkd/service/metrics.hpp"

#include <mutex>

#include "pelkd/clock/model.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/service/contract.hpp"

namespace pelkd {
namespace {

void append_metric(std::string& out, const char* name, const char* help, const std::string& sample) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  out += name;
  out += sample;
  out += '\n';
}

std::string flag(bool value) { return value ? " 1" : " 0"; }

}  // namespace

std::string _prom_label(const std::optional<std::string>& value) {
  std::string escaped;
  if (!value) return escaped;
  for (char c : *value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

MetricsVerdict metrics_contract_state_unlocked(double now_mono) {
  const Settings& s = settings();
  MetricsVerdict v;
  v.cache_age_seconds = cache_age_sec_unlocked();
  v.daemon_mode = mode_unlocked(now_mono);
  std::string mode = contract_mode_from_daemon_mode_unlocked(v.daemon_mode);
  v.api_latency_ms = _state.last_api_latency_ms;
  bool latency_ok = !v.api_latency_ms || *v.api_latency_ms <= s.CONTRACT_MAX_API_LATENCY_MS;
  v.rejoin_guard_active = _state.rejoin_guard_until_mono && now_mono < *_state.rejoin_guard_until_mono;
  if (v.rejoin_guard_active && mode == "LIVE") mode = "REJOIN";
  const auto& age = v.cache_age_seconds;

  auto set = [&v](std::string m, bool safe, const char* reason) {
    v.mode = std::move(m);
    v.safe_to_consume = safe;
    v.reason = reason;
  };
  if (!_state.cache || !_state.anchor_pelk_epoch || !_state.last_ok) {
    set("WARMING", false, "warming_no_cache");
  } else if (age && *age > s.CONTRACT_HOLDOVER_HARD_SEC) {
    set("FAIL_CLOSED", false, "api_unreachable_holdover_expired");
  } else if (mode == "LIVE" && !latency_ok) {
    set("DEGRADED", false, "api_latency_exceeds_policy");
  } else if (mode == "LIVE") {
    set("LIVE", true, "fresh_api_sync");
  } else if (mode == "HOLDOVER" && age && *age > s.CONTRACT_HOLDOVER_SOFT_SEC) {
    set("DEGRADED", true, "api_unreachable_holdover_beyond_soft_policy");
  } else if (mode == "HOLDOVER") {
    set("HOLDOVER", true, "api_unreachable_holdover_within_soft_policy");
  } else if (mode == "REJOIN") {
    set("REJOIN", true, "controlled_rejoin_slew_active");
  } else {
    set(mode, false, "unknown_state");
  }
  return v;
}

std::string metrics_text_unlocked(double now_mono) {
  const Settings& s = settings();
  MetricsVerdict v = metrics_contract_state_unlocked(now_mono);
  double remaining_slew = slew_remaining_sec_unlocked(now_mono);
  std::string out;
  out.reserve(3072);
  append_metric(out, "pelk_daemon_up", "PELK daemon process health.", " 1");
  append_metric(out, "pelk_build_info", "PELK daemon and contract version information.",
                "{daemon_version=\"" + _prom_label(s.DAEMON_VERSION) + "\",contract_version=\"" +
                    _prom_label(s.CONTRACT_VERSION) + "\"} 1");
  append_metric(out, "pelk_config_present", "Whether the documented config file was present at daemon start.",
                flag(s.config_present()));
  append_metric(out, "pelk_api_key_present",
                "Whether an API key was present at daemon start. Value is never exposed.", flag(s.API_KEY_PRESENT));
  append_metric(out, "pelk_cache_present", "Whether the daemon has a local cache.", flag(_state.cache.has_value()));
  append_metric(out, "pelk_contract_safe_to_consume", "Current application-facing safety decision.",
                flag(v.safe_to_consume));
  append_metric(out, "pelk_contract_mode_info", "Current contract mode and reason.",
                "{mode=\"" + _prom_label(v.mode) + "\",reason=\"" + _prom_label(v.reason) + "\"} 1");
  append_metric(out, "pelk_daemon_mode_info", "Current daemon mode.",
                "{mode=\"" + _prom_label(v.daemon_mode) + "\"} 1");
  append_metric(out, "pelk_cache_age_seconds", "Age of the last accepted upstream sample.",
                " " + format_double(v.cache_age_seconds.value_or(0.0)));
  append_metric(out, "pelk_api_latency_ms", "Last observed upstream API latency in milliseconds.",
                " " + format_double(v.api_latency_ms.value_or(0.0)));
  append_metric(out, "pelk_contract_sequence",
                "Last served contract sequence. Metrics endpoint does not increment this value.",
                " " + std::to_string(_state.contract_sequence));
  append_metric(out, "pelk_api_requests_used", "API requests used in the current usage period.",
                " " + std::to_string(_state.requests_used));
  append_metric(out, "pelk_api_requests_limit", "API request limit configured for the daemon.",
                " " + std::to_string(s.REQUESTS_LIMIT));
  append_metric(out, "pelk_quota_exhausted", "Whether the daemon considers quota exhausted.",
                flag(_state.quota_exhausted));
  append_metric(out, "pelk_slew_active", "Whether controlled slew is active.", flag(_state.slew_end_mono.has_value()));
  append_metric(out, "pelk_slew_remaining_seconds", "Remaining controlled slew time.",
                " " + format_double(remaining_slew));
  append_metric(out, "pelk_rejoin_guard_active", "Whether rejoin guard is active.", flag(v.rejoin_guard_active));
  return out;
}

void metrics(ReplyWriter& reply) {
  reply.set_content_type(kMetricsMediaType);
  std::string text;
  {
    std::lock_guard<std::mutex> hold(_lock);
    text = metrics_text_unlocked(mono_now());
  }
  reply.body() += text;
}

}  // namespace pelkd
