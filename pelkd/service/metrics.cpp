/*
 * Answers a metrics scrape in the Prometheus text format. The handler reads the clock once, has
 * the daemon's published state turned into a flat set of facts for that instant, and then appends
 * them to the reply body as text. Gathering does the derivations and unit changes that need the
 * state, so rendering works from the facts, the settings and the process-wide counters without
 * touching the state. The small templates at the top join a metric's fixed text at compile time,
 * which leaves the value to be appended at run time.
 */
#include "pelkd/service/metrics.hpp"

#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/counters.hpp"
#include "pelkd/core/joined_text.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/settings_memo.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/process_facts.hpp"
#include "pelkd/service/segment_publisher.hpp"

namespace pelkd {
namespace {

// Appends a label value escaped as _prom_label does; runs without an escape whole.
void append_label(std::string& out, std::string_view value) {
  // Start of the stretch not yet copied. For a"b the quote at 1 flushes a, adds a backslash and a
  // quote and moves run to 2; the append after the loop then brings b.
  std::size_t run = 0;
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    // The format reserves these three characters inside a quoted label value. Bytes of multi-byte
    // UTF-8 characters never equal them, so such text passes through unchanged.
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value, run, at - run);
    // A newline becomes a backslash and the letter n, because a raw one would end the sample line
    // in the middle of its label.
    out += c == '\n' ? std::string_view("\\n") : c == '"' ? "\\\"" : "\\\\";
    run = at + 1;
  }
  // When the value ends in an escaped character, run equals its size, which append accepts and
  // adds nothing for.
  out.append(value, run);
}

// A metric's HELP and TYPE lines, then the start of its sample line, if any.
template <Literal Name, Literal Help, Literal Type, Literal... SampleStart>
inline constexpr std::string_view kMetricHead =
    kJoined<"# HELP ", Name, " ", Help, "\n# TYPE ", Name, " ", Type, "\n", SampleStart...>;

// A gauge's HELP and TYPE lines and its sample's name with the space before the value.
template <Literal Name, Literal Help>
inline constexpr std::string_view kGaugeHead = kMetricHead<Name, Help, "gauge", Name, " ">;

// Name and Help are template arguments so that the whole head is one compile-time constant. They
// go out unescaped and must therefore hold no newline or backslash.
template <Literal Name, Literal Help>
void flag_metric(std::string& out, bool value) {
  out += kGaugeHead<Name, Help>;
  out += value ? "1\n" : "0\n";
}

template <Literal Name, Literal Help>
void number_metric(std::string& out, double value) {
  out += kGaugeHead<Name, Help>;
  append_double(out, value);
  out += '\n';
}

template <Literal Name, Literal Help>
void integer_metric(std::string& out, long long value) {
  out += kGaugeHead<Name, Help>;
  append_integer(out, value);
  out += '\n';
}

// A gauge without a sample while its value is absent: no value is not the value 0.
template <Literal Name, Literal Help>
void optional_metric(std::string& out, std::optional<double> value) {
  if (!value) {
    // No SampleStart is passed, so the text ends after the TYPE line: the metric stays declared
    // while it has no sample.
    out += kMetricHead<Name, Help, "gauge">;
    return;
  }
  number_metric<Name, Help>(out, *value);
}

// An info gauge: its labels (name, value) in order, value always 1.
template <Literal Name, Literal Help>
void info_metric(std::string& out, std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out += kMetricHead<Name, Help, "gauge", Name>;
  // Opens the label set before the first label and turns into a comma after it: two labels give
  // name{a="x",b="y"} 1. An empty list would leave the closing brace without its opening one, so
  // callers pass at least one label.
  char separator = '{';
  for (const auto& [label, value] : labels) {
    out += separator;
    out += label;
    out += "=\"";
    // The value alone is escaped; label names are written as given and have to be valid already.
    append_label(out, value);
    out += '"';
    separator = ',';
  }
  out += "} 1\n";
}

// The build's info gauge, whose labels only the settings set.
auto build_settings(const Settings& s) { return std::tie(s.DAEMON_VERSION, s.CONTRACT_VERSION); }

// Reads the same two settings that build_settings ties. Both functions are handed to
// formed_from_settings as a pair, so a label taken from another setting has to be added to both.
std::string render_build_info(const Settings& s) {
  std::string text;
  info_metric<"pelk_build_info", "PELK daemon and contract version information.">(
      text, {{"daemon_version", s.DAEMON_VERSION}, {"contract_version", s.CONTRACT_VERSION}});
  return text;
}

// Brings its own leading space and newline, so callers stop right after the metric name or the
// closing brace. The count is passed on as a signed number, exact up to 2^63 - 1.
void append_count(std::string& out, std::uint64_t count) {
  out += ' ';
  append_integer(out, static_cast<long long>(count));
  out += '\n';
}

// The clock, schedule, validity and segment gauges.
void render_clock_metrics(std::string& out, const MetricsFacts& f) {
  optional_metric<"pelk_last_offset_seconds",
                  "Last measured offset, sample minus model; positive when the model was behind.">(out,
                                                                                                   f.last_offset_sec);
  number_metric<"pelk_model_rate_offset_ratio",
                "The model's rate against the boot clock, less one: a running slew's correction rate, else 0.">(
      out, f.rate_offset);
  optional_metric<"pelk_time_minus_utc_seconds", "The model's PELK time less its UTC time.">(out,
                                                                                               f.pelk_minus_utc_sec);
  number_metric<"pelk_poll_interval_seconds", "Interval between upstream polls the schedule sets now.">(
      out, f.poll_interval_sec);
  number_metric<"pelk_contract_valid_until_timestamp_seconds",
                "valid_until of the contract verdict now, seconds since the epoch.">(out, f.valid_until_epoch);
  constexpr Literal kSegment = "pelk_segment_published";
  constexpr Literal kSegmentHelp = "Whether the shared segment is being written (no sample when none is set).";
  // Three outcomes: 1 or 0 when there is a segment to report on, and the head without a sample
  // when the optional is empty.
  if (std::optional<bool> published = segment_published()) {
    flag_metric<kSegment, kSegmentHelp>(out, *published);
  } else {
    out += kMetricHead<kSegment, kSegmentHelp, "gauge">;
  }
}

// The upstream request durations: cumulative buckets, then sum and count.
void render_request_durations(std::string& out) {
  constexpr Literal kName = "pelk_upstream_request_duration_seconds";
  out += kMetricHead<kName, "Time from sending an upstream request to its reply or failure.", "histogram">;
  // Taken once, so the buckets, sum and count below all come from the same copy.
  UpstreamDurations durations = upstream_durations_counted();
  std::uint64_t cumulative = 0;
  // Runs one past the last bound: that extra bucket holds the durations above all bounds and gets
  // the label +Inf. The buckets array therefore needs one entry more than there are bounds.
  for (std::size_t i = 0; i <= std::size(kUpstreamDurationBounds); ++i) {
    // The stored buckets count separately, while the format wants each to include those below it:
    // stored 2, 3, 1 are written as 2, 5, 6.
    cumulative += durations.buckets[i];
    out += kJoined<kName, "_bucket{le=\"">;
    out += i < std::size(kUpstreamDurationBounds) ? kUpstreamDurationBoundLabels[i] : "+Inf";
    out += "\"}";
    append_count(out, cumulative);
  }
  out += kJoined<kName, "_sum ">;
  append_double(out, durations.sum_sec);
  // The leading newline ends the _sum line, as append_double is given only the number.
  out += kJoined<"\n", kName, "_count">;
  // The running total has reached the +Inf bucket's value here, and the format requires the count
  // to equal that.
  append_count(out, cumulative);
}

// The counters: one sample per outcome, one per endpoint and status code seen.
void render_counters(std::string& out) {
  constexpr Literal kSyncs = "pelk_syncs_total";
  out += kMetricHead<kSyncs, "Upstream polls since start by outcome.", "counter">;
  // kCount serves as the number of outcomes, and kSyncOutcomeLabels is indexed by the enum's
  // value, so the labels must keep the enum's order. Outcomes still at zero are written too,
  // unlike the HTTP replies below.
  for (std::size_t i = 0; i < static_cast<std::size_t>(SyncOutcome::kCount); ++i) {
    out += kJoined<kSyncs, "{outcome=\"">;
    out += kSyncOutcomeLabels[i];
    out += "\"}";
    append_count(out, syncs_counted(static_cast<SyncOutcome>(i)));
  }
  constexpr Literal kContracts = "pelk_contracts_served_total";
  out += kMetricHead<kContracts, "Contracts served since start.", "counter", kContracts>;
  append_count(out, contracts_served_counted());
  constexpr Literal kReplies = "pelk_http_requests_total";
  out += kMetricHead<kReplies, "HTTP replies since start by endpoint and status code.", "counter">;
  const HttpReplyCounts replies = http_replies_counted();
  for (std::size_t endpoint = 0; endpoint < kEndpointCount; ++endpoint) {
    for (std::size_t code = 0; code < kCodeCount; ++code) {
      std::uint64_t count = replies[endpoint][code];
      // Most pairings of endpoint and code may never occur; a series first appears with its first
      // reply.
      if (count == 0) continue;
      out += kJoined<kReplies, "{endpoint=\"">;
      out += counted_endpoint_label(endpoint);
      out += "\",code=\"";
      // An index past the end of kCountedCodes has no code of its own and is written under the
      // shared label.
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
  constexpr Literal kCpu = "process_cpu_seconds_total";
  // Written out by hand because number_metric would declare the value a gauge, and this one is a
  // counter.
  out += kMetricHead<kCpu, "Total user and system CPU time spent in seconds.", "counter", kCpu, " ">;
  append_double(out, p.cpu_sec);
  out += '\n';
  integer_metric<"process_open_fds", "Number of open file descriptors.">(out, p.open_fds);
  integer_metric<"process_max_fds", "Maximum number of open file descriptors.">(out, p.max_fds);
  integer_metric<"process_virtual_memory_bytes", "Virtual memory size in bytes.">(out, p.virtual_memory_bytes);
  integer_metric<"process_resident_memory_bytes", "Resident memory size in bytes.">(out, p.resident_memory_bytes);
  number_metric<"process_start_time_seconds", "Start time of the process since unix epoch in seconds.">(
      out, p.start_time_epoch);
}

}  // namespace

// An absent value and an empty one both give an empty string.
std::string _prom_label(const std::optional<std::string>& value) {
  std::string escaped;
  if (value) append_label(escaped, *value);
  return escaped;
}

// Works from one instant and one state, so that the facts agree with each other. The order matters
// in places: the validity needs the verdict and the last sync time, and the rate offset needs the
// remaining slew time. Facts whose condition fails keep the defaults of MetricsFacts.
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
  // A slew with no time left no longer bends the rate, even if the state still reports slewing().
  if (state.clock.slewing() && f.slew_remaining_sec > 0.0) f.rate_offset = state.clock.slew_rate;
  f.poll_interval_sec = poll_interval_sec(state, now, s);
  ModelEpochs model = model_epochs(state.clock, now.boot_sec);
  // The epochs are dereferenced only after has_time() has confirmed them.
  if (model.has_time()) f.pelk_minus_utc_sec = *model.pelk - *model.utc;
  if (state.sync.cache && model.has_time()) {
    // As the contract's: the serve floor holding the time above the model counts too,
    // read here without raising it (a scrape changes nothing).
    double floor_hold_ms = floor_above(state.clock, *model.pelk) * 1000.0;
    // Both terms are in milliseconds: an uncertainty of 12.5 with the floor 0.002 s above the
    // model gives 12.5 + 2 = 14.5.
    f.uncertainty_ms = round3(model_uncertainty_ms(state, now, s) + floor_hold_ms);
  }
  return f;
}

// Appends to out without clearing it. The counters and the segment's status are read during
// rendering, so they can be slightly newer than f.
void render_metrics(std::string& out, const MetricsFacts& f) {
  const Settings& s = settings();
  const ContractVerdict& v = f.verdict;
  // Constant: a scrape that gets an answer is itself the proof.
  flag_metric<"pelk_daemon_up", "PELK daemon process health.">(out, true);
  out += formed_from_settings<&build_settings, &render_build_info>(s);
  flag_metric<"pelk_config_present", "Whether the documented config file was present at daemon start.">(
      out, s.config_present());
  flag_metric<"pelk_api_key_present", "Whether an API key was present at daemon start. Value is never exposed.">(
      out, s.API_KEY_PRESENT);
  flag_metric<"pelk_cache_present", "Whether the daemon has a local cache.">(out, f.cache_present);
  flag_metric<"pelk_contract_safe_to_consume", "Current application-facing safety decision.">(out,
                                                                                              v.safe_to_consume);
  info_metric<"pelk_contract_mode_info", "Current contract mode and reason.">(
      out, {{"mode", contract_mode_text(v.mode)}, {"reason", reason_text(v.reason)}});
  info_metric<"pelk_daemon_mode_info", "Current daemon mode.">(out, {{"mode", f.daemon_mode}});
  optional_metric<"pelk_cache_age_seconds", "Age of the last accepted upstream sample.">(out, f.age_sec);
  // Shows 0 while no latency has been measured; pelk_api_latency_seconds below has no sample in
  // that case, which tells the two apart.
  number_metric<"pelk_api_latency_ms", "Last observed upstream API latency in milliseconds.">(
      out, f.last_api_latency_ms.value_or(0.0));
  integer_metric<"pelk_contract_sequence",
                 "Last served contract sequence. Metrics endpoint does not increment this value.">(
      out, f.contract_sequence);
  integer_metric<"pelk_api_requests_used", "API requests used in the current usage period.">(out, f.requests_used);
  integer_metric<"pelk_api_requests_limit", "API request limit configured for the daemon.">(out, s.REQUESTS_LIMIT);
  flag_metric<"pelk_quota_exhausted", "Whether the daemon considers quota exhausted.">(out, f.quota_exhausted);
  flag_metric<"pelk_slew_active", "Whether controlled slew is active.">(out, f.slew_active);
  number_metric<"pelk_slew_remaining_seconds", "Remaining controlled slew time.">(out, f.slew_remaining_sec);
  flag_metric<"pelk_rejoin_guard_active", "Whether rejoin guard is active.">(out, f.guard_active);
  flag_metric<"pelk_wall_clock_behind", "Whether the host's wall clock lies below the daemon's trusted time.">(
      out, f.wall_clock_behind);
  // Derived from the absent age, so this flag is 1 exactly when pelk_cache_age_seconds has no
  // sample.
  flag_metric<"pelk_never_synced", "Whether the daemon has no good upstream sync yet (no sync age to show).">(
      out, !f.age_sec);
  optional_metric<"pelk_last_sync_timestamp_seconds",
                  "Wall-clock time of the last good sync, seconds since the epoch.">(out, f.last_sync_epoch);
  // Converted here from the milliseconds of the facts, 250 becoming 0.25; an absent latency stays
  // absent.
  optional_metric<"pelk_api_latency_seconds", "Last observed upstream API latency.">(
      out, f.last_api_latency_ms ? std::optional<double>(*f.last_api_latency_ms / 1000.0) : std::nullopt);
  optional_metric<"pelk_uncertainty_seconds",
                  "Uncertainty bound of the served time (the contract's uncertainty_ms).">(
      out, f.uncertainty_ms ? std::optional<double>(*f.uncertainty_ms / 1000.0) : std::nullopt);
  render_clock_metrics(out, f);
  render_counters(out);
}

// Never calls defer(), so the session writes the reply as soon as this returns. An exception
// thrown on the way is caught in HttpSession::answer, which sends a failure reply instead.
void metrics(ReplyWriter& reply) {
  reply.set_content_type(kMetricsMediaType);
  const Settings& s = settings();
  Instant now = read_instant();
  MetricsFacts facts = gather_metrics(now, published_state().state, s);
  render_metrics(reply.body(), facts);
  // Appended to the same body, with the instant's boot time telling recent_process_facts what now
  // is.
  render_process_metrics(reply.body(), recent_process_facts(now.boot_sec));
}

}  // namespace pelkd
