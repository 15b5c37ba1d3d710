/*
 * Answers the two operator requests in two steps: the published daemon state is copied at one
 * instant into a plain facts record, and a renderer writes that record as a JSON object ending in
 * a line feed. Both handlers use the same record of their thread, so a gather overwrites what the
 * previous request left there. The renderers take no clock reading and look at no daemon state.
 * Besides the facts they use the current settings, through members rendered ahead, and for the
 * health reply the segment status text.
 */
#include "pelkd/service/health.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/settings_memo.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/service/reading.hpp"
#include "pelkd/service/segment_publisher.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kHealthService = "pelkd";
inline constexpr const char* kHealthMode = "daemon";
// Shown as the health status in place of the mode text while the quota is exhausted; the status
// reply shows the mode text even then.
inline constexpr const char* kStatusQuotaError = "error";

// Each io thread keeps its facts record, so that its texts keep their storage
// from one request to the next.
OperatorFacts& thread_facts() {
  thread_local OperatorFacts facts;
  return facts;
}

// The members /health and /status show alike on every request, each in the reply form.
struct FixedOperatorMembers {
  // The members of both replies stand in alphabetical order, so each text holds only keys that are
  // neighbours there. The config text can carry two, since config_present and config_source
  // directly follow each other in both replies.
  std::string api_key_present, config, health_mode, requests_limit, health_service, version;
};

// The settings those members show.
auto operator_settings(const Settings& s) {
  // The tuple holds references into s, so it must not outlive the settings it was made from. A
  // setting newly shown by render_fixed_members belongs in this list too.
  return std::tie(s.API_KEY_PRESENT, s.CONFIG_PRESENT, s.CONFIG_FILE, s.REQUESTS_LIMIT, s.DAEMON_VERSION);
}

FixedOperatorMembers render_fixed_members(const Settings& s) {
  FixedOperatorMembers m;
  ReplyObjectWriter::members_only(m.api_key_present).boolean("api_key_present", s.API_KEY_PRESENT);
  ReplyObjectWriter::members_only(m.config)
      .boolean("config_present", s.config_present())
      .text("config_source", s.CONFIG_FILE);
  ReplyObjectWriter::members_only(m.health_mode).text("mode", kHealthMode);
  ReplyObjectWriter::members_only(m.requests_limit).integer("requests_limit", s.REQUESTS_LIMIT);
  ReplyObjectWriter::members_only(m.health_service).text("service", kHealthService);
  ReplyObjectWriter::members_only(m.version).text("version", s.DAEMON_VERSION);
  return m;
}

const FixedOperatorMembers& fixed_members(const Settings& s) {
  return formed_from_settings<&operator_settings, &render_fixed_members>(s);
}

}  // namespace

// The record is reused, so every field has to be assigned on every call; one left out would show
// the value of an earlier request.
void gather_operator_facts(const Instant& now, const DaemonState& state, const Settings& s, OperatorFacts& f) {
  f.now_wall_us = now.wall_us;
  f.daemon_mode = daemon_mode(state, now, s);
  f.age_sec = cache_age_sec(state, now);
  f.slew_remaining_sec = slew_remaining_sec(state.clock, now.boot_sec);
  // The presence of an end time decides, not the seconds remaining, so a slew counts as active for
  // as long as the state still holds its end.
  f.slew_active = state.clock.slew_end_mono.has_value();
  f.last_ok = state.sync.last_ok;
  f.last_error = state.error.last_error;
  f.usage_period_start = state.quota.usage_period_start;
  f.backoff_sec = state.poll.backoff;
  f.cache_present = state.sync.cache.has_value();
  f.last_served_epoch = state.clock.last_served_epoch.get();
  f.quota_status = state.quota.quota_status;
  f.requests_used = state.quota.requests_used;
  f.quota_exhausted = state.quota.quota_exhausted;
  f.poll_interval_sec = poll_interval_sec(state, now, s);
  // Cleared first because the next line assigns only when a poll is scheduled; otherwise an
  // earlier request's countdown would remain.
  f.next_poll_in_sec.reset();
  // An overdue poll counts as due now: scheduled at 100.0 with the boot clock at 103.5, the
  // difference of -3.5 becomes 0.
  if (state.poll.next_poll_mono) f.next_poll_in_sec = std::max(0.0, *state.poll.next_poll_mono - now.boot_sec);
  f.wall_clock_behind = wall_clock_behind_sec(state, now).has_value();
}

void render_health(std::string& out, const OperatorFacts& f) {
  const FixedOperatorMembers& fixed = fixed_members(settings());
  bool in_holdover = f.daemon_mode == DaemonMode::kHoldover;
  ReplyObjectWriter doc(out);
  doc.whole_member(fixed.api_key_present)
      .number("backoff_sec", f.backoff_sec)
      .number_or_null("cache_age_sec", round3_if_present(f.age_sec))
      .whole_member(fixed.config)
      .boolean("has_cache", f.cache_present)
      .boolean("holdover_active", in_holdover);
  // Written from the facts' own text: a conditional expression would copy it.
  if (in_holdover) {
    // A holdover is dated from the last good sync, so this is the same text that last_sync shows.
    doc.text_or_null("holdover_since", f.last_ok);
  } else {
    doc.null("holdover_since");
  }
  doc.text_or_null("last_error", f.last_error)
      .number_or_null("last_served_epoch", f.last_served_epoch)
      .text_or_null("last_sync", f.last_ok)
      .whole_member(fixed.health_mode);
  const std::int64_t now_wall_us = f.now_wall_us;
  // The wall-clock instant of the next scheduled poll; a client may bring it
  // forward, except within a failure's retry wait.
  if (f.next_poll_in_sec) {
    // Only the countdown goes through floating point, rounded to whole microseconds: 2.5 s adds
    // 2500000 to the integer wall time, which itself loses no precision.
    doc.wall_time("next_poll_at", now_wall_us + std::llround(*f.next_poll_in_sec * 1e6));
  } else {
    doc.null("next_poll_at");
  }
  doc.wall_time("now", now_wall_us)
      .number("poll_interval_seconds", f.poll_interval_sec)
      .text("quota_status", f.quota_status)
      .whole_member(fixed.requests_limit)
      .integer("requests_used", f.requests_used)
      .text("segment", segment_status_text())
      .whole_member(fixed.health_service)
      .boolean("slew_active", f.slew_active)
      .number("slew_remaining_sec", round3(f.slew_remaining_sec))
      .text("status", f.quota_exhausted ? kStatusQuotaError : mode_text(f.daemon_mode))
      .boolean("wall_clock_behind", f.wall_clock_behind)
      .close();
  out += '\n';
}

void render_status(std::string& out, const OperatorFacts& f) {
  const FixedOperatorMembers& fixed = fixed_members(settings());
  ReplyObjectWriter doc(out);
  // Here next_poll_seconds carries the backoff, not the countdown from which the health reply
  // derives next_poll_at.
  doc.whole_member(fixed.api_key_present)
      .boolean("cache_present", f.cache_present)
      .whole_member(fixed.config)
      .text_or_null("last_error", f.last_error)
      .text_or_null("last_sync", f.last_ok)
      .number("next_poll_seconds", f.backoff_sec)
      .number("poll_interval_seconds", f.poll_interval_sec)
      .text("quota_status", f.quota_status)
      .whole_member(fixed.requests_limit)
      .integer("requests_used", f.requests_used)
      .text("status", mode_text(f.daemon_mode))
      .text_or_null("usage_period_start", f.usage_period_start)
      .whole_member(fixed.version)
      .close();
  out += '\n';
}

void health(ReplyWriter& reply) {
  OperatorFacts& facts = thread_facts();
  Instant now = read_instant();
  // The instant is read first because settling the state needs its boot time; the same instant
  // then dates the ages, the countdown and the wall time in the reply.
  gather_operator_facts(now, settled_published_state(now.boot_sec).state, settings(), facts);
  render_health(reply.body(), facts);
}

void status(ReplyWriter& reply) {
  OperatorFacts& facts = thread_facts();
  // Takes the published state without the settling step that health uses; this reply shows neither
  // of the slew members.
  gather_operator_facts(read_instant(), published_state().state, settings(), facts);
  render_status(reply.body(), facts);
}

}  // namespace pelkd
