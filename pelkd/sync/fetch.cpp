#include "pelkd/sync/fetch.hpp"

#include <vector>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/counters.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/outside_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/sample_check.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/sync/fetch_helper.hpp"
#include "pelkd/sync/retry_after.hpp"
#include "pelkd/sync/site_verdict.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

// The wait before the next poll, and the Retry-After wait within it when one was honoured.
void schedule_retry(double backoff_sec, std::optional<double> retry_after_sec = std::nullopt) REQUIRES(_lock) {
  _state.poll.backoff = backoff_sec;
  _state.poll.retry_after_sec = retry_after_sec;
}

bool skip_for_missing_key(const std::string& trigger, const Settings& s) EXCLUDES(_lock) {
  {
    StateLock hold;
    record_poll_error("missing_api_key");
    schedule_retry(s.HOLDOVER_RETRY_SEC);
  }
  count_sync(SyncOutcome::kSkippedMissingKey);
  json_log(Event::kApiSyncSkippedMissingKey, "WARN",
           {{"sync_trigger", trigger},
            {"reason", "missing_api_key"},
            {"api_key_present", false},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  return false;
}

// Rolls the period, then refuses while the quota is exhausted, else counts the
// request. Returns false when the poll is skipped.
bool count_request_or_skip(const std::string& trigger, const Settings& s) EXCLUDES(_lock) {
  LogFields skipped;
  {
    StateLock hold;
    maybe_roll_usage_period();
    if (!_state.quota.quota_exhausted) {
      mark_request_used();
      schedule_retry(s.HOLDOVER_RETRY_SEC);
      return true;
    }
    record_poll_error(kQuotaExhaustedError);
    schedule_retry(s.IDLE_REFRESH_SEC);
    skipped = {{"sync_trigger", trigger},
               {"reason", kQuotaExhaustedError},
               {"quota_status", _state.quota.quota_status},
               {"requests_used", _state.quota.requests_used},
               {"requests_limit", s.REQUESTS_LIMIT},
               {"source_authority", kSourceAuthority},
               {"local_role", kLocalRole}};
  }
  count_sync(SyncOutcome::kSkippedQuota);
  json_log(Event::kApiSyncSkippedQuotaExhausted, "WARN", skipped);
  return false;
}

// A reply other than 200. The request left the host and was counted before it was
// sent. A 429 or 503 with a Retry-After that reads sets the wait before the next poll.
bool record_http_failure(const std::string& trigger, const HttpsReply& reply, double latency_ms,
                         const Instant& received, const Settings& s) EXCLUDES(_lock) {
  std::string reason = "http_" + std::to_string(reply.status);
  double rounded_latency = round3(latency_ms);
  std::optional<std::string_view> retry_after;
  if (reply.retry_after) retry_after = *reply.retry_after;
  RetryWait wait = retry_wait(reply.status, retry_after, received.wall_epoch(), s);
  {
    StateLock hold;
    record_poll_error(reason);
    schedule_retry(wait.wait_sec, wait.requested ? std::optional<double>(wait.wait_sec) : std::nullopt);
    record_reply_timing(rounded_latency, iso_from_wall_us(received.wall_us, "+00:00"));
  }
  count_sync(SyncOutcome::kHttpError);
  LogFields fields = {{"sync_trigger", trigger},
                      {"reason", reason},
                      {"http_status", reply.status},
                      {"api_latency_ms", rounded_latency},
                      {"source_authority", kSourceAuthority},
                      {"local_role", kLocalRole}};
  if (reply.retry_after) {
    fields.push_back({"retry_after", clean_outside_text(*reply.retry_after)});
    fields.push_back({"retry_wait_sec", round3(wait.wait_sec)});
  }
  json_log(Event::kApiSyncFailure, "WARN", fields);
  save_usage();
  return false;
}

bool record_request_exception(const std::string& trigger, FailureKind kind, const std::string& message,
                              const Settings& s) EXCLUDES(_lock) {
  {
    StateLock hold;
    if (kind == FailureKind::kSiteNotLive) record_source_not_live();
    // The message may quote the upstream (a redirect's URL, a parser's excerpt).
    record_poll_error("req_error: " + clean_outside_text(message));
    schedule_retry(s.HOLDOVER_RETRY_SEC);
  }
  count_sync(SyncOutcome::kRequestError);
  json_log(Event::kApiSyncFailure, "WARN",
           {{"sync_trigger", trigger},
            {"reason", "request_exception"},
            {"error_type", failure_kind_text(kind)},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  save_usage();
  return false;
}

Json parse_sample(const std::string& body) {
  try {
    return parse_json_document(body, kSampleJsonLimits);
  } catch (const std::exception& e) {
    throw SyncFailure(FailureKind::kJSONDecodeError, e.what());
  }
}

// Judges a certificate that was checked without a time. True when the wall clock
// lies outside its window and the upstream's own time, inside it and not below the
// trusted lower bound, vouches for the reply in the wall clock's place.
bool certificate_vouches_for_time(const CertificateWindow& window, const Json& sample, const Instant& now,
                                  double latency_ms, const Settings& s) REQUIRES(_lock) {
  double wall = now.wall_epoch();
  if (window.contains(wall)) return false;
  double claimed = read_sample_times(sample, std::nullopt, s.MAX_SAMPLE_SKEW_SEC).utc;
  if (!certificate_window_accepts(window, wall, claimed, trusted_lower_bound(_state, now.boot_sec),
                                  latency_ms / 1000.0)) {
    throw SyncFailure(FailureKind::kSSLError,
                      "the upstream's certificate is not valid at the wall clock's time, nor at a trusted time the "
                      "upstream claims");
  }
  return true;
}

// What the sample brought from its way here: a shared cache's age, which moves the
// anchored time forward by its best estimate and adds its half-spread (the field's
// resolution and the cache's own fetch, CACHE_FETCH_ALLOWANCE_MS) to the bound, and
// a site daemon's bound and how long its verdict still holds. Throws SyncFailure
// for a sample already beyond the live validity and for a site that is not live,
// whose verdict does not read or had run out on arrival.
ReplyFacts inherited_facts(const HttpsReply& reply, const Json& sample, double latency_ms, const Settings& s) {
  ReplyFacts facts{latency_ms, false};
  double most_age_sec = 0.0;  // the oldest the sample can have been on arrival
  if (reply.age) {
    double least_sec = static_cast<double>(reply.age->age_us) / 1e6;
    if (least_sec > s.CONTRACT_LIVE_VALID_SEC) {
      throw SyncFailure(FailureKind::kStaleSample, "the sample was " + format_double(least_sec) +
                                           " s old on arrival, beyond the live validity");
    }
    double spread_sec = static_cast<double>(reply.age->resolution_us) / 1e6 + s.CACHE_FETCH_ALLOWANCE_MS / 1000.0;
    facts.age_sec = least_sec + spread_sec / 2.0;
    facts.inherited_ms = spread_sec / 2.0 * 1000.0;
    most_age_sec = least_sec + spread_sec;
  }
  if (auto site = site_verdict(sample)) {
    facts.inherited_ms += site->uncertainty_ms;
    // The site served the sample no earlier than the request left, less the age: its
    // verdict ran out no sooner than this after the arrival, whatever the latency's share.
    double left_sec = site->valid_for_sec - latency_ms / 1000.0 - most_age_sec;
    if (left_sec < 0.0) {
      throw SyncFailure(FailureKind::kSiteNotLive, "site verdict refused: it had run out when the reply arrived");
    }
    facts.source_valid_for_sec = left_sec;
  }
  return facts;
}

// Installs the sample and records the good sync; returns the log lines to write, in order.
std::vector<LogEvent> install_sample(const std::string& trigger, const HttpsReply& reply, const Json& sample,
                                     const Instant& received, double latency_ms, const Settings& s)
    EXCLUDES(_lock) {
  ReplyFacts facts = inherited_facts(reply, sample, latency_ms, s);
  StateLock hold;
  std::vector<LogEvent> lines;
  if (reply.certificate_window) {
    facts.time_vouched_by_certificate =
        certificate_vouches_for_time(*reply.certificate_window, sample, received, latency_ms, s);
  }
  if (auto measured = install_live_anchor(sample, received, trigger, facts)) {
    lines.push_back(std::move(*measured));
  }
  mark_last_good_sync(received);
  clear_error_after_good_sync();
  schedule_retry(target_live_refresh_sec(_state, received.boot_sec, s));
  double rounded_latency = round3(latency_ms);
  record_reply_timing(rounded_latency, iso_from_wall_us(received.wall_us, "+00:00"));
  lines.push_back({Event::kApiSyncSuccess, "INFO",
                   {{"api_latency_ms", rounded_latency},
                    {"mode", mode_text(daemon_mode(_state, received, s))},
                    {"quota_status", _state.quota.quota_status},
                    {"requests_used", _state.quota.requests_used},
                    {"requests_limit", s.REQUESTS_LIMIT},
                    {"source_authority", kSourceAuthority},
                    {"local_role", kLocalRole}}});
  return lines;
}

// Runs the steps of a poll from the sending on; any failure they throw takes the
// failure path.
template <class Steps>
bool recording_failures(const std::string& trigger, const Settings& s, Steps&& steps) {
  try {
    return steps();
  } catch (const SyncFailure& failure) {
    return record_request_exception(trigger, failure.kind, failure.what(), s);
  } catch (const std::exception& failure) {
    return record_request_exception(trigger, FailureKind::kRequestError, failure.what(), s);
  }
}

}  // namespace

bool apply_reply(const std::string& sync_trigger, const HttpsReply& reply, double latency_ms,
                 const Instant& received) {
  const Settings& s = settings();
  return recording_failures(sync_trigger, s, [&] {
    if (reply.status != 200) return record_http_failure(sync_trigger, reply, latency_ms, received, s);
    Json sample = parse_sample(reply.body);
    for (const LogEvent& line : install_sample(sync_trigger, reply, sample, received, latency_ms, s)) {
      json_log(line);
    }
    count_sync(SyncOutcome::kSuccess);
    save_cache();
    save_usage();
    return true;
  });
}

bool fetch_once(const std::string& sync_trigger, const WakeEvent& stopping) {
  const Settings& s = settings();
  if (!s.API_KEY_PRESENT) return skip_for_missing_key(sync_trigger, s);
  return recording_failures(sync_trigger, s, [&] {
    // Started before the latency clock starts: the start is no part of the exchange.
    // A helper that cannot start sends nothing, so the request counts only once it is ready.
    FetchHelper helper(s, stopping);
    if (!count_request_or_skip(sync_trigger, s)) return false;
    save_usage();
    // The poll's two readings: the sending (boot clock) and the reply's arrival, the
    // instant at which the reply is judged and installed.
    double sent_mono = mono_now();
    std::optional<double> certificate_epoch;
    {
      StateLock hold(StateLock::kNoPublish);
      certificate_epoch = certificate_check_epoch(_state, sent_mono);
    }
    HttpsReply reply;
    try {
      reply = helper.exchange(s.API_URL, *s.API_KEY, certificate_epoch);
    } catch (...) {
      count_upstream_request(mono_now() - sent_mono);  // a request that failed took its time too
      throw;
    }
    Instant received = read_instant();
    double latency_sec = received.boot_sec - sent_mono;
    count_upstream_request(latency_sec);
    return apply_reply(sync_trigger, reply, latency_sec * 1000.0, received);
  });
}

}  // namespace pelkd
