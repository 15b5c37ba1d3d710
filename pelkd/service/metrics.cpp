#include "pelkd/service/metrics.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/counters.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/process_facts.hpp"
#include "pelkd/service/segment_publisher.hpp"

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

// Appends the HELP and TYPE lines of a metric.
void describe_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Appends HELP, TYPE and the start of the sample line (the name); the caller
// appends the sample's labels and value and the line feed.
std::string& begin_metric(std::string& out, std::string_view name, std::string_view help) {
  describe_metric(out, name, help, "gauge");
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

// A gauge without a sample while its value is absent: no value is not the value 0.
void optional_metric(std::string& out, std::string_view name, std::string_view help, std::optional<double> value) {
  describe_metric(out, name, help, "gauge");
  if (!value) return;
  out += name;
  out += ' ';
  append_double(out, *value);
  out += '\n';
}

void append_count(std::string& out, std::uint64_t count) {
  out += ' ';
  append_integer(out, static_cast<long long>(count));
  out += '\n';
}

// The clock, schedule, validity and segment gauges.
void render_clock_metrics(std::string& out, const MetricsFacts& f) {
  optional_metric(out, "pelk_last_offset_seconds",
                  "Last measured offset, sample minus model; positive when the model was behind.", f.last_offset_sec);
  number_metric(out, "pelk_model_rate_offset_ratio",
                "The model's rate against the boot clock, less one: a running slew's correction rate, else 0.",
                f.rate_offset);
  optional_metric(out, "pelk_time_minus_utc_seconds", "The model's PELK time less its UTC time.", f.pelk_minus_utc_sec);
  number_metric(out, "pelk_poll_interval_seconds", "Interval between upstream polls the schedule sets now.",
                f.poll_interval_sec);
  number_metric(out, "pelk_contract_valid_until_timestamp_seconds",
                "valid_until of the contract verdict now, seconds since the epoch.", f.valid_until_epoch);
  constexpr std::string_view kSegment = "pelk_segment_published";
  describe_metric(out, kSegment, "Whether the shared segment is being written (no sample when none is set).", "gauge");
  if (std::optional<bool> published = segment_published()) {
    out += kSegment;
    out += *published ? " 1\n" : " 0\n";
  }
}

// The upstream request durations: cumulative buckets, then sum and count.
void render_request_durations(std::string& out) {
  constexpr std::string_view kName = "pelk_upstream_request_duration_seconds";
  describe_metric(out, kName, "Time from sending an upstream request to its reply or failure.", "histogram");
  UpstreamDurations durations = upstream_durations_counted();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= std::size(kUpstreamDurationBounds); ++i) {
    cumulative += durations.buckets[i];
    out += kName;
    out += "_bucket{le=\"";
    out += i < std::size(kUpstreamDurationBounds) ? kUpstreamDurationBoundLabels[i] : "+Inf";
    out += "\"}";
    append_count(out, cumulative);
  }
  out += kName;
  out += "_sum ";
  append_double(out, durations.sum_sec);
  out += '\n';
  out += kName;
  out += "_count";
  append_count(out, cumulative);
}

// The counters: one sample per outcome, one per endpoint and status code seen.
void render_counters(std::string& out) {
  describe_metric(out, "pelk_syncs_total", "Upstream polls since start by outcome.", "counter");
  for (std::size_t i = 0; i < static_cast<std::size_t>(SyncOutcome::kCount); ++i) {
    out += "pelk_syncs_total{outcome=\"";
    out += kSyncOutcomeLabels[i];
    out += "\"}";
    append_count(out, syncs_counted(static_cast<SyncOutcome>(i)));
  }
  describe_metric(out, "pelk_contracts_served_total", "Contracts served since start.", "counter");
  out += "pelk_contracts_served_total";
  append_count(out, contracts_served_counted());
  describe_metric(out, "pelk_http_requests_total", "HTTP replies since start by endpoint and status code.", "counter");
  for (std::size_t endpoint = 0; endpoint < kEndpointCount; ++endpoint) {
    for (std::size_t code = 0; code < kCodeCount; ++code) {
      std::uint64_t count = http_replies_counted(endpoint, code);
      if (count == 0) continue;
      out += "pelk_http_requests_total{endpoint=\"";
      out += counted_endpoint_label(endpoint);
      out += "\",code=\"";
      if (code < std::size(kCountedCodes)) {
        append_integer(out, kCountedCodes[code]);
      } else {
        out += kOtherLabel;
      }
      out += "\"}";
      append_count(out, count);
    }
  }
  render_request_durations(out);
}

// The process metrics every exporter gives, under their usual names.
void render_process_metrics(std::string& out, const ProcessFacts& p) {
  describe_metric(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
  out += "process_cpu_seconds_total ";
  append_double(out, p.cpu_sec);
  out += '\n';
  integer_metric(out, "process_open_fds", "Number of open file descriptors.", p.open_fds);
  integer_metric(out, "process_max_fds", "Maximum number of open file descriptors.", p.max_fds);
  integer_metric(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtual_memory_bytes);
  integer_metric(out, "process_resident_memory_bytes", "Resident memory size in bytes.", p.resident_memory_bytes);
  number_metric(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                p.start_time_epoch);
}

}  // namespace

std::string _prom_label(const std::optional<std::string>& value) {
  std::string escaped;
  if (value) append_label(escaped, *value);
  return escaped;
}

MetricsFacts gather_metrics(const Instant& now, const DaemonState& state, const Settings& s) {
  MetricsFacts f;
  DaemonMode mode = daemon_mode(state, now, s);
  f.verdict = contract_verdict_at(state, now, s);
  f.daemon_mode = mode_text(mode);
  f.cache_present = state.sync.cache.has_value();
  f.contract_sequence = contract_sequence();
  f.requests_used = state.quota.requests_used;
  f.quota_exhausted = state.quota.quota_exhausted;
  f.slew_active = state.clock.slew_end_mono.has_value();
  f.slew_remaining_sec = slew_remaining_sec(state.clock, now.boot_sec);
  f.guard_active = rejoin_guard_runs(state.sync, now.boot_sec);
  f.age_sec = cache_age_sec(state, now);
  f.last_api_latency_ms = state.sync.last_api_latency_ms;
  f.wall_clock_behind = wall_clock_behind_sec(state, now).has_value();
  f.last_sync_epoch = last_good_sync_epoch(state);
  f.valid_until_epoch = contract_validity(f.verdict, now.wall_epoch(), f.last_sync_epoch, s).valid_until_epoch;
  if (state.sync.last_sync_delta_ms) f.last_offset_sec = *state.sync.last_sync_delta_ms / 1000.0;
  if (state.clock.slewing() && f.slew_remaining_sec > 0.0) f.rate_offset = state.clock.slew_rate;
  f.poll_interval_sec = poll_interval_sec(state, now, s);
  ModelEpochs model = model_epochs(state.clock, now.boot_sec);
  if (model.has_time()) f.pelk_minus_utc_sec = *model.pelk - *model.utc;
  if (state.sync.cache && model.has_time()) {
    // As the contract's: the serve floor holding the time above the model counts too,
    // read here without raising it (a scrape changes nothing).
    double floor_hold_ms = floor_above(state.clock, *model.pelk) * 1000.0;
    f.uncertainty_ms = round3(model_uncertainty_ms(state, now, s) + floor_hold_ms);
  }
  return f;
}

void render_metrics(std::string& out, const MetricsFacts& f) {
  const Settings& s = settings();
  const ContractVerdict& v = f.verdict;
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
              {{"mode", contract_mode_text(v.mode)}, {"reason", reason_text(v.reason)}});
  info_metric(out, "pelk_daemon_mode_info", "Current daemon mode.", {{"mode", f.daemon_mode}});
  optional_metric(out, "pelk_cache_age_seconds", "Age of the last accepted upstream sample.", f.age_sec);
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
  flag_metric(out, "pelk_rejoin_guard_active", "Whether rejoin guard is active.", f.guard_active);
  flag_metric(out, "pelk_wall_clock_behind", "Whether the host's wall clock lies below the daemon's trusted time.",
              f.wall_clock_behind);
  flag_metric(out, "pelk_never_synced", "Whether the daemon has no good upstream sync yet (no sync age to show).",
              !f.age_sec);
  optional_metric(out, "pelk_last_sync_timestamp_seconds", "Wall-clock time of the last good sync, seconds since the epoch.",
                  f.last_sync_epoch);
  optional_metric(out, "pelk_api_latency_seconds", "Last observed upstream API latency.",
                  f.last_api_latency_ms ? std::optional<double>(*f.last_api_latency_ms / 1000.0) : std::nullopt);
  optional_metric(out, "pelk_uncertainty_seconds", "Uncertainty bound of the served time (the contract's uncertainty_ms).",
                  f.uncertainty_ms ? std::optional<double>(*f.uncertainty_ms / 1000.0) : std::nullopt);
  render_clock_metrics(out, f);
  render_counters(out);
}

void metrics(ReplyWriter& reply) {
  reply.set_content_type(kMetricsMediaType);
  const Settings& s = settings();
  Instant now = read_instant();
  MetricsFacts facts = gather_metrics(now, published_state().state, s);
  render_metrics(reply.body(), facts);
  render_process_metrics(reply.body(), recent_process_facts(now.boot_sec));
}

}  // namespace pelkd
