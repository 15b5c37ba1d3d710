/*
 * Serves the time contract: a JSON document with the current time, a verdict on its use and a
 * sequence number. Under _lock, contract gathers the facts and takes a number, and the verdict is
 * decided once it is known whether a synced mark covers that number. Rendering and logging follow
 * from the gathered facts, after the lock is released on the direct path. If the mark is still
 * pending, the same steps run later from callbacks. Parts that seldom change are kept as rendered
 * text and spliced into each document.
 */
#include "pelkd/service/contract.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/counters.hpp"
#include "pelkd/core/digest.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/settings_memo.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/refresher.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kContractSchema = "pelk-daemon-time-contract-v1";
inline constexpr const char* kSequenceSemantics = "per_contract_serve";
inline constexpr const char* kSourceLineage =
    R"(["pelk_api","pelk_daemon_rc3_base","rc4_72h_holdover_policy","rc5_oskel_witness_contract"])";
inline constexpr const char* kWitnessRef =
    R"({"discovery":"/witness","effect_on_safe_to_consume":"none","enabled":true,"layer":"OSKEL",)"
    R"("policy":"advisory_only","role":"out_of_band_attestation"})";

// The request id of a sequence, written into buffer: "local-" and at least 16 digits.
std::string_view request_id_text(char (&buffer)[48], long long sequence) {
  constexpr std::string_view kPrefix = "local-";
  // The prefix takes 6 bytes and a 64-bit number at most 20, so 48 are enough. Sequence 42 gives
  // "local-0000000000000042". The returned view points into the caller's buffer and must not
  // outlive it.
  kPrefix.copy(buffer, kPrefix.size());
  // Sequence numbers start at 1 and only grow.
  char* end = write_zero_padded(buffer + kPrefix.size(), static_cast<unsigned long long>(sequence), 16);
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

// The members from "last_good_sync" to "local_receive_time" show the sync record
// alone: they are rendered again only when a value they show changed, once per
// sync, while contracts are served thousands of times a second (the anchor hash
// among them is a SHA-256).
struct SyncMembersMemo {
  // False until the first rendering. Without it, a sync record with all its values absent would
  // match the empty memo, and a null members pointer would be handed out.
  bool valid = false;
  std::optional<WallStamp> last_ok;
  std::optional<std::string> receive_time, trigger;
  std::optional<double> live_pelk_epoch, live_utc_epoch, delta_ms, recovery_age_sec;
  std::shared_ptr<const std::string> members;
};

SyncMembersMemo sync_members_memo GUARDED_BY(_lock);

std::shared_ptr<const std::string> render_sync_members() REQUIRES(_lock) {
  const SyncRecord& sync = _state.sync;
  std::optional<std::string> anchor_hash;  // absent without a last good sync
  // The hash is null both without a good sync and when the sync's stamp has an empty text.
  if (sync.last_ok && !sync.last_ok->text().empty()) anchor_hash = sha256_hex(anchor_material());
  std::string members;
  ReplyObjectWriter::members_only(members)
      .text_or_null("last_good_sync", sync.last_ok)
      .number_or_null("last_recovery_holdover_age_sec", sync.last_recovery_holdover_age_sec)
      .number_or_null("last_sync_delta_ms", sync.last_sync_delta_ms)
      .text_or_null("last_sync_trigger", sync.last_sync_trigger)
      .text_or_null("last_upstream_anchor_hash", anchor_hash)
      .text_or_null("last_upstream_anchor_time", sync.last_ok)
      .text_or_null("local_receive_time", sync.last_api_receive_time);
  // Each rendering makes a new string instead of changing the old one, because serving threads may
  // still be reading the old one without the lock.
  return std::make_shared<const std::string>(std::move(members));
}

const std::shared_ptr<const std::string>& sync_members() REQUIRES(_lock) {
  SyncMembersMemo& memo = sync_members_memo;
  const SyncRecord& sync = _state.sync;
  // The two live epochs are not shown as such, but they enter the anchor hash through
  // anchor_material. A value newly shown by render_sync_members must be added to this comparison
  // and to the copies below, or contracts would go on showing its old text.
  if (!memo.valid || memo.last_ok != sync.last_ok || memo.receive_time != sync.last_api_receive_time ||
      memo.trigger != sync.last_sync_trigger || memo.live_pelk_epoch != sync.last_live_pelk_epoch ||
      memo.live_utc_epoch != sync.last_live_utc_epoch || memo.delta_ms != sync.last_sync_delta_ms ||
      memo.recovery_age_sec != sync.last_recovery_holdover_age_sec) {
    // Rendered before the compared values are copied, so if rendering throws, the memo still
    // differs from the record and the next call tries again.
    memo.members = render_sync_members();
    memo.last_ok = sync.last_ok;
    memo.receive_time = sync.last_api_receive_time;
    memo.trigger = sync.last_sync_trigger;
    memo.live_pelk_epoch = sync.last_live_pelk_epoch;
    memo.live_utc_epoch = sync.last_live_utc_epoch;
    memo.delta_ms = sync.last_sync_delta_ms;
    memo.recovery_age_sec = sync.last_recovery_holdover_age_sec;
    memo.valid = true;
  }
  return memo.members;
}

// The serving thread's reference to the sync members its last contract showed:
// taken anew only when they were rendered anew.
thread_local std::shared_ptr<const std::string> served_sync_members;

// The contract's policy member: the limits its verdict applies.
void render_policy(std::string& out, const Settings& s) {
  ReplyObjectWriter(out)
      .number("contract_holdover_hard_sec", s.CONTRACT_HOLDOVER_HARD_SEC)
      .number("contract_holdover_soft_sec", s.CONTRACT_HOLDOVER_SOFT_SEC)
      .number("contract_live_valid_sec", s.CONTRACT_LIVE_VALID_SEC)
      .number("contract_max_api_latency_ms", s.CONTRACT_MAX_API_LATENCY_MS)
      .number("contract_rejoin_guard_sec", s.CONTRACT_REJOIN_GUARD_SEC)
      .close();
}

// The members every contract shows alike, in the runs that lie between the members
// that change, each in the reply form.
struct FixedContractMembers {
  std::string holdover_policy_version, max_holdover_sec, sequence_semantics, oscillator_class, policy_and_profile,
      schema_and_service, lineage_and_growth, uncertainty_basis, version_and_witness;
};

// The settings the fixed members show.
auto shown_settings(const Settings& s) {
  // Lists each setting that render_fixed_members and render_policy read, as the key handed to
  // formed_from_settings. A setting added to either belongs here as well. The tuple holds
  // references into s, so it must not outlive it.
  return std::tie(s.RC5_HOLDOVER_POLICY_VERSION, s.CONTRACT_HOLDOVER_HARD_SEC, s.RC5_OSCILLATOR_CLASS_DECLARED,
                  s.CONTRACT_HOLDOVER_SOFT_SEC, s.CONTRACT_LIVE_VALID_SEC, s.CONTRACT_MAX_API_LATENCY_MS,
                  s.CONTRACT_REJOIN_GUARD_SEC, s.RC5_POLICY_PROFILE, s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR,
                  s.RC5_UNCERTAINTY_MS_BASIS, s.CONTRACT_VERSION);
}

FixedContractMembers render_fixed_members(const Settings& s) {
  FixedContractMembers m;
  // The document's members stand in alphabetical order. Each run here covers neighbours with no
  // changing member between them, so a new fixed member goes into the run at its alphabetical
  // place, or into a run of its own.
  ReplyObjectWriter::members_only(m.holdover_policy_version)
      .text("holdover_policy_version", s.RC5_HOLDOVER_POLICY_VERSION);
  ReplyObjectWriter::members_only(m.max_holdover_sec).number("max_holdover_sec", s.CONTRACT_HOLDOVER_HARD_SEC);
  ReplyObjectWriter::members_only(m.sequence_semantics).text("monotonic_sequence_semantics", kSequenceSemantics);
  ReplyObjectWriter::members_only(m.oscillator_class).text("oscillator_class_declared", s.RC5_OSCILLATOR_CLASS_DECLARED);
  ReplyObjectWriter policy = ReplyObjectWriter::members_only(m.policy_and_profile);
  // The nested object is written straight into the run and closed by render_policy; the outer
  // writer then goes on with the next member.
  render_policy(policy.member("policy"), s);
  policy.text("policy_profile", s.RC5_POLICY_PROFILE);
  ReplyObjectWriter::members_only(m.schema_and_service).text("schema", kContractSchema).text("service", kServiceName);
  ReplyObjectWriter::members_only(m.lineage_and_growth)
      .raw("source_lineage", kSourceLineage)
      .number("uncertainty_growth_rate_ms_per_hour", s.RC5_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR);
  ReplyObjectWriter::members_only(m.uncertainty_basis).text("uncertainty_ms_basis", s.RC5_UNCERTAINTY_MS_BASIS);
  ReplyObjectWriter::members_only(m.version_and_witness)
      .text("version", s.CONTRACT_VERSION)
      .raw("witness_ref", kWitnessRef);
  return m;
}

const FixedContractMembers& fixed_members(const Settings& s) {
  return formed_from_settings<&shown_settings, &render_fixed_members>(s);
}

}  // namespace

std::string anchor_material() {
  auto text = [](const std::optional<std::string>& value) { return value ? *value : std::string("None"); };
  auto epoch = [](const std::optional<double>& value) {
    return value ? format_double_plain(*value) : std::string("None");
  };
  const SyncRecord& sync = _state.sync;
  // Four parts joined by "|", with "None" for an absent one: if only the receive time T is known,
  // the text is "None|T|None|None". The published anchor hash is taken over this text, so any
  // change to the order, separator or number format changes the hash of the same sync.
  return (sync.last_ok ? sync.last_ok->text() : std::string("None")) + "|" + text(sync.last_api_receive_time) + "|" + epoch(sync.last_live_pelk_epoch) + "|" +
         epoch(sync.last_live_utc_epoch);
}

ContractInputs contract_inputs(const DaemonState& state, DaemonMode mode, const Instant& now) {
  // state_save_failed and sequence_exhausted keep their false defaults here, since they belong to
  // one contract's number. gather_contract and decide_served_contract fill them in; a verdict from
  // contract_verdict_at does not take them into account.
  ContractInputs in;
  in.has_time = model_epochs(state.clock, now.boot_sec).has_time();
  in.age_sec = cache_age_sec(state, now);
  in.api_latency_ms = anchor_latency_ms(state.sync);
  in.quota_exhausted = state.quota.quota_exhausted;
  in.downtime_unvouched = state.sync.downtime_unvouched;
  in.source_valid_for_sec = source_validity_left_sec(state, now.boot_sec);
  in.slew_remaining_sec = slew_remaining_sec(state.clock, now.boot_sec);
  in.guard_active = rejoin_guard_runs(state.sync, now.boot_sec);
  // A running guard overrides the daemon mode, so a model that is already live is still reported
  // as REJOIN until the guard ends.
  in.mode = in.guard_active ? ContractMode::kRejoin : contract_mode_for(mode);
  return in;
}

ContractVerdict contract_verdict_at(const DaemonState& state, const Instant& now, const Settings& s) {
  if (slew_ended(state.clock, now.boot_sec)) {
    // Rare (until the next contract or /health finishes the slew): a copy settles it.
    DaemonState settled = state;
    finalize_ended_slew(settled.clock, now.boot_sec);
    // The recursion ends only because a finalized slew is no longer reported by slew_ended; a
    // change to either function must keep that.
    return contract_verdict_at(settled, now, s);
  }
  return decide_contract(contract_inputs(state, daemon_mode(state, now, s), now), s);
}

std::optional<double> last_good_sync_epoch(const DaemonState& state) {
  if (!state.sync.last_ok) return std::nullopt;
  const std::optional<std::int64_t>& us = state.sync.last_ok->wall_us();
  // A sync may have a stamp without a wall time in microseconds; it then counts as having no
  // epoch. A stamp of 1500000 us gives 1.5 s.
  if (!us) return std::nullopt;
  return static_cast<double>(*us) / 1e6;
}

ContractFacts gather_contract(const Instant& now, const Settings& s) {
  // Done first, so that the mode, the model's epochs and the inputs below all see the settled
  // clock.
  if (finalize_ended_slew(_state.clock, now.boot_sec)) publish_state();
  ContractFacts f;
  f.serve_wall_us = now.wall_us;
  f.daemon_mode = daemon_mode(_state, now, s);
  ModelEpochs model = model_epochs(_state.clock, now.boot_sec);
  // The served time may be held at a floor and so lie above the model's own; both are kept, since
  // the difference enters the uncertainty below.
  f.served = serve_at_floor(_state.clock, model);
  rejoin_guard_active(now.boot_sec);  // a guard that has run out ends here
  ContractInputs& in = f.inputs = contract_inputs(_state, f.daemon_mode, now);
  // Every gathered contract takes a number, whatever its verdict turns out to be. Whether the
  // number is covered is only noted here; state_save_failed is set from it later.
  SequenceHandout handout = take_contract_sequence();
  in.sequence_exhausted = handout.exhausted;
  f.sequence = handout.number;
  f.sequence_covered = handout.covered;
  // The document shows the latest reply's latency, while the verdict and the bound use the
  // anchor's latency from contract_inputs. The two can differ.
  f.last_api_latency_ms = _state.sync.last_api_latency_ms;
  const char* guard_reason = _state.sync.rejoin_guard_reason ? _state.sync.rejoin_guard_reason->c_str() : nullptr;
  f.rejoin_state = rejoin_state_for(in.mode, in.guard_active, guard_reason, in.slew_remaining_sec);

  if (_state.sync.last_ok && !_state.sync.last_ok->text().empty()) f.last_sync_epoch = last_good_sync_epoch(_state);
  // Pointers are compared, not texts, so the shared reference count is touched only after a new
  // rendering. The thread's own reference keeps the string alive once _lock is released, and the
  // raw pointer below is good until this thread gathers its next contract.
  if (const auto& current = sync_members(); served_sync_members != current) served_sync_members = current;
  f.sync_members = served_sync_members.get();
  f.slew_threshold_ms = _state.sync.last_slew_threshold_ms.value_or(round3(s.MIN_SLEW_DELTA_SEC * 1000.0));
  // How far the floor holds the served time above the model: 1000.250 s served against 1000.200 s
  // in the model adds 50 ms to the bound. A negative difference is dropped below, so it cannot
  // narrow the bound.
  double floor_hold_ms = f.served.has_time() && model.has_time() ? (*f.served.pelk - *model.pelk) * 1000.0 : 0.0;
  f.uncorrected_offset_ms = uncorrected_offset_ms(_state.clock, now.boot_sec) + host_clock_error_ms(_state, now) +
                            std::max(0.0, floor_hold_ms);
  f.quota_status = _state.quota.quota_status;
  return f;
}

ContractLogTexts render_contract(std::string& out, const ContractFacts& f, const ContractVerdict& verdict) {
  const Settings& s = settings();
  const ContractInputs& in = f.inputs;
  ContractValidity validity =
      contract_validity(verdict, static_cast<double>(f.serve_wall_us) / 1e6, f.last_sync_epoch, s);
  // Without a time there is nothing to be uncertain about: the bound is null.
  std::optional<double> uncertainty_ms;
  if (in.has_time) uncertainty_ms = uncertainty_ms_for(in.api_latency_ms, in.age_sec, f.uncorrected_offset_ms, s);
  // Rounded for display only; the bound above is computed from the exact age.
  std::optional<double> age = round3_if_present(in.age_sec);
  bool live = verdict.mode == ContractMode::kLive;

  const FixedContractMembers& fixed = fixed_members(s);
  ContractLogTexts logged;
  ReplyObjectWriter doc(out);
  // The logged spans are offsets into out, not pointers, so they survive its growth. The log line
  // later cuts its values from the finished body and so cannot disagree with the document.
  logged.api_latency_ms = doc.number_or_null("api_latency_ms", f.last_api_latency_ms).last_value();
  logged.cache_age_seconds = doc.number_or_null("cache_age_seconds", age).last_value();
  doc.text("daemon_mode", mode_text(f.daemon_mode))
      .text("health", verdict.health)
      .number_or_null("holdover_age_sec", live ? std::nullopt : age)
      .whole_member(fixed.holdover_policy_version)
      .whole_member(*f.sync_members)
      .wall_time("local_serve_time", f.serve_wall_us)
      .whole_member(fixed.max_holdover_sec);
  logged.mode = doc.text("mode", contract_mode_text(verdict.mode)).last_value();
  doc.integer("monotonic_sequence", f.sequence)
      .whole_member(fixed.sequence_semantics)
      .number_or_null("operational_bound_ms", uncertainty_ms)
      .whole_member(fixed.oscillator_class)
      .epoch_time_or_null("pelk_time", f.served.pelk)
      .whole_member(fixed.policy_and_profile)
      .text("quota_status", f.quota_status);
  logged.reason = doc.text("reason", reason_text(verdict.reason)).last_value();
  doc.boolean("rejoin_guard_active", in.guard_active).text("rejoin_state", f.rejoin_state);
  char request_id[48];
  logged.request_id = doc.text("request_id", request_id_text(request_id, f.sequence)).last_value();
  logged.safe_to_consume = doc.boolean("safe_to_consume", verdict.safe_to_consume).last_value();
  doc.whole_member(fixed.schema_and_service)
      .number("slew_remaining_sec", round3(in.slew_remaining_sec))
      .number("slew_threshold_ms", f.slew_threshold_ms)
      .whole_member(fixed.lineage_and_growth)
      .number_or_null("uncertainty_ms", uncertainty_ms)
      .whole_member(fixed.uncertainty_basis)
      .epoch_time_or_null("utc_time", f.served.utc)
      .epoch_time_or_null("valid_until", validity.valid_until_epoch)
      .text("valid_until_basis", validity.basis)
      .whole_member(fixed.version_and_witness)
      .close();
  out += '\n';
  return logged;
}

std::string contract_transition_line(ContractMode mode, Reason reason, bool safe_to_consume) {
  LoggedTransition& previous = _state.logged_transition;
  // A change of safe_to_consume alone logs nothing. Before the first contract both previous values
  // are absent, so the first call always gives a line, with nulls for them.
  if (previous.mode == mode && previous.reason == reason) return {};
  std::string line = log_line(Event::kModeTransition, "INFO",
                              {{"previous_mode", previous.mode ? Json(contract_mode_text(*previous.mode)) : Json()},
                               {"previous_reason", previous.reason ? Json(reason_text(*previous.reason)) : Json()},
                               {"mode", contract_mode_text(mode)},
                               {"reason", reason_text(reason)},
                               {"safe_to_consume", safe_to_consume},
                               {"source_authority", kSourceAuthority},
                               {"local_role", kLocalRole}});
  // Updated only after the line was built, because the line shows the old values. This writes to
  // _state, so the caller must hold _lock.
  previous = {mode, reason};
  return line;
}

ServedContract serve_contract(const Instant& now) {
  const Settings& s = settings();
  client_wake_up(now, kTriggerClientContract, s);
  // The verdict and the transition line stay empty until decide_served_contract. The log ticket is
  // taken here, under the lock, though the lines are written through it only after rendering.
  return ServedContract{gather_contract(now, s), {}, LogTicket::take(), {}};
}

void decide_served_contract(ServedContract& served, bool covered) {
  // Must be set before the decision: an uncovered number turns an otherwise live contract into a
  // degraded one that is not safe to consume. The caller holds _lock, as the transition line below
  // changes the state.
  served.facts.inputs.state_save_failed = !covered;
  const ContractVerdict& verdict = served.verdict = decide_contract(served.facts.inputs, settings());
  served.transition_line = contract_transition_line(verdict.mode, verdict.reason, verdict.safe_to_consume);
}

void finish_served_contract(std::string& body, ServedContract& served) {
  // Works from the gathered facts and the settings, not from _state, so it can run after _lock is
  // released. Rendering comes first because the log line is cut from the body.
  ContractLogTexts logged = render_contract(body, served.facts, served.verdict);
  log_served_contract(served, body, logged);
}

namespace {

// Appends the "contract_served" line: the body's own texts of the values it shares with the document.
void append_contract_served_line(std::string& lines, const std::string& body, const ContractLogTexts& logged) {
  // Formed once per io thread: the sorting, the redaction and the fixed texts do not change.
  thread_local LogLineForm form(
      Event::kContractServed, "INFO",
      {"request_id", "mode", "reason", "safe_to_consume", "cache_age_seconds", "api_latency_ms"},
      {{"source_authority", kSourceAuthority}, {"local_role", kLocalRole}});
  auto text = [&](const ContractLogTexts::Span& span) {
    return std::string_view(body).substr(span.first, span.second - span.first);
  };
  form.append_line(lines, {text(logged.request_id), text(logged.mode), text(logged.reason),
                           text(logged.safe_to_consume), text(logged.cache_age_seconds), text(logged.api_latency_ms)});
}

}  // namespace

void log_served_contract(ServedContract& served, const std::string& body, const ContractLogTexts& logged) {
  // One buffer per io thread, kept between contracts: forming the lines allocates nothing.
  thread_local std::string lines;
  // The transition line, often empty, goes ahead of the served line, and both leave in one write.
  // Assigning also clears the previous contract's text from the buffer. LOG_CONTRACTS silences
  // only the served line.
  lines.assign(served.transition_line);
  if (settings().LOG_CONTRACTS) append_contract_served_line(lines, body, logged);
  served.log_place.write(lines);
  count_contract_served();
}

void contract(ReplyWriter& reply) {
  StateLock hold(StateLock::kNoPublish);
  // Read with the lock held: a poll that landed between a reading and the lock
  // would leave the instant older than the anchor it is served from.
  ServedContract served = serve_contract(read_instant());
  // The cache file follows in its own time: the number is kept by the sequence mark.
  request_cache_write({});
  if (served.facts.sequence_covered) {
    // The decision needs the lock for the logged transition; rendering does not, so the lock is
    // dropped in between and other threads need not wait for the document to be formed.
    decide_served_contract(served, true);
    hold.unlock();
    finish_served_contract(reply.body(), served);
    return;
  }
  // No synced mark covers the number yet: the reply leaves once one does (or the
  // reservation failed), so that no restart can hand the number out again; the io
  // thread serves others meanwhile.
  auto waiting = std::make_shared<ServedContract>(std::move(served));
  // facts.sync_members points into this same string, so the owned reference keeps that pointer
  // good until the deferred reply is rendered.
  waiting->facts.sync_members_owned = served_sync_members;  // the thread's next contract may take others
  // The lock is still held while the waiter is registered. The first callback decides under _lock
  // once the cover is known; the second renders and sends the reply. Both share waiting, which
  // keeps the facts alive after this function returns.
  wait_for_cover(
      waiting->facts.sequence,
      CoverWaiter{[waiting](bool covered) {
                    _lock.assert_held();  // the ledger decides its waiters under _lock
                    decide_served_contract(*waiting, covered);
                  },
                  [held = reply.defer(), waiting] {
                    held->send_rendered([waiting](std::string& body) { finish_served_contract(body, *waiting); });
                  }});
}

}  // namespace pelkd
