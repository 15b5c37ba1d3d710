#include "pelkd/service/metrics.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "pelkd/clock/clock_model.hpp"
#include "pelkd/clock/trusted_time.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Appends a label value escaped as _prom_label does.
void append_label(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Appends HELP, TYPE and the start of the sample line (the name); the caller
// appends the sample's labels and value and the line feed.
std::string& begin_metric(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  out += name;
  return out;
}

void flag_metric(std::string& out, std::string_view name, std::string_view help, bool value) {
  begin_metric(out, name, help) += value ? " 1\n" : " 0\n";
}

void number_metric(std::string& out, std::string_view name, std::string_view help, double value) {
  begin_metric(out, name, help) += ' ';
  append_double(out, value);
  out += '\n';
}

// An info gauge: its labels (name, value) in order, value always 1.
void info_metric(std::string& out, std::string_view name, std::string_view help,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  begin_metric(out, name, help) += '{';
  const char* separator = "";
  for (const auto& [label, value] : labels) {
    out += separator;
    out += label;
    out += "=\"";
    append_label(out, value);
    out += '"';
    separator = ",";
  }
  out += "} 1\n";
}

void integer_metric(std::string& out, std::string_view name, std::string_view help, long long value) {
  begin_metric(out, name, help) += ' ';
  append_integer(out, value);
  out += '\n';
}

}  // namespace

std::string _prom_label(const std::optional<std::string>& value) {
  std::string escaped;
  if (value) append_label(escaped, *value);
  return escaped;
}

MetricsFacts gather_metrics(double now_mono, const DaemonState& state) {
  MetricsFacts f;
  DaemonMode mode = daemon_mode(state, now_mono);
  f.daemon_mode = mode_text(mode);
  f.cache_present = state.sync.cache.has_value();
  f.contract_sequence = state.contract_sequence;
  f.requests_used = state.quota.requests_used;
  f.quota_exhausted = state.quota.quota_exhausted;
  f.slew_active = state.clock.slew_end_mono.has_value();
  f.slew_remaining_sec = slew_remaining_sec(state.clock, now_mono);
  MetricsInputs& in = f.inputs;
  in.has_sample_anchor_and_sync = state.sync.cache && state.clock.anchor_pelk_epoch && state.sync.last_ok;
  in.mode = contract_mode_for(mode);
  in.age_sec = cache_age_sec(state);
  in.api_latency_ms = anchor_latency_ms(state.sync);
  f.last_api_latency_ms = state.sync.last_api_latency_ms;
  f.wall_clock_behind = wall_clock_behind_sec(state, now_mono, static_cast<double>(wall_now_us()) / 1e6).has_value();
  in.guard_active = state.sync.rejoin_guard_until_mono && now_mono < *state.sync.rejoin_guard_until_mono;
  return f;
}

void render_metrics(std::string& out, const MetricsFacts& f, const MetricsVerdict& v) {
  const Settings& s = settings();
  flag_metric(out, "pelk_daemon_up", "PELK daemon process health.", true);
  info_metric(out, "pelk_build_info", "PELK daemon and contract version information.",
              {{"daemon_version", s.DAEMON_VERSION}, {"contract_version", s.CONTRACT_VERSION}});
  flag_metric(out, "pelk_config_present", "Whether the documented config file was present at daemon start.",
              s.config_present());
  flag_metric(out, "pelk_api_key_present", "Whether an API key was present at daemon start. Value is never exposed.",
              s.API_KEY_PRESENT);
  flag_metric(out, "pelk_cache_present", "Whether the daemon has a local cache.", f.cache_present);
  flag_metric(out, "pelk_contract_safe_to_consume", "Current application-facing safety decision.", v.safe_to_consume);
  info_metric(out, "pelk_contract_mode_info", "Current contract mode and reason.",
              {{"mode", v.mode}, {"reason", v.reason}});
  info_metric(out, "pelk_daemon_mode_info", "Current daemon mode.", {{"mode", f.daemon_mode}});
  number_metric(out, "pelk_cache_age_seconds", "Age of the last accepted upstream sample.",
                f.inputs.age_sec.value_or(0.0));
  number_metric(out, "pelk_api_latency_ms", "Last observed upstream API latency in milliseconds.",
                f.last_api_latency_ms.value_or(0.0));
  integer_metric(out, "pelk_contract_sequence",
                 "Last served contract sequence. Metrics endpoint does not increment this value.",
                 f.contract_sequence);
  integer_metric(out, "pelk_api_requests_used", "API requests used in the current usage period.", f.requests_used);
  integer_metric(out, "pelk_api_requests_limit", "API request limit configured for the daemon.", s.REQUESTS_LIMIT);
  flag_metric(out, "pelk_quota_exhausted", "Whether the daemon considers quota exhausted.", f.quota_exhausted);
  flag_metric(out, "pelk_slew_active", "Whether controlled slew is active.", f.slew_active);
  number_metric(out, "pelk_slew_remaining_seconds", "Remaining controlled slew time.", f.slew_remaining_sec);
  flag_metric(out, "pelk_rejoin_guard_active", "Whether rejoin guard is active.", f.inputs.guard_active);
  flag_metric(out, "pelk_wall_clock_behind", "Whether the host's wall clock lies below the daemon's trusted time.",
              f.wall_clock_behind);
}

void metrics(ReplyWriter& reply) {
  reply.set_content_type(kMetricsMediaType);
  MetricsFacts facts = gather_metrics(mono_now(), published_state().state);
  render_metrics(reply.body(), facts, decide_metrics(facts.inputs, settings()));
}

}  // namespace pelkd
