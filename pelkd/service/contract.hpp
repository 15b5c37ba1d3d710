// The time contract: the current PELK and UTC times with a verdict on them (mode,
// safety, health, reason, validity, uncertainty) under a fixed policy. Serving one
// counts as client activity, raises the serve floor, advances the sequence and
// asks for a rewrite of the cache file. A contract is gathered under _lock (a few
// copied values and the state changes), decided by the verdict module once a
// synced sequence mark covers its number (at once at steady load; else when the
// reservation has ended, unsafe when it failed), and rendered outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// What one contract shows, copied from the state at its serve instant.
struct ContractFacts {
  ContractInputs inputs;
  DaemonMode daemon_mode = DaemonMode::kWarming;
  ModelEpochs served;                           // at or above the serve floor
  long long sequence = 0;
  bool sequence_covered = false;                // a synced mark covers sequence
  std::int64_t serve_wall_us = 0;               // wall clock, microseconds since the epoch
  std::optional<double> last_sync_epoch;        // wall-clock epoch of last_ok, when it reads
  // The members "last_good_sync" to "local_receive_time" in the reply form, without
  // braces: they show the sync record alone and are rendered once per sync. The
  // serving thread keeps them alive until its next contract (so that no reference
  // count moves between the io threads on every contract); a contract that waits
  // for its mark owns them.
  const std::string* sync_members = nullptr;
  std::shared_ptr<const std::string> sync_members_owned;
  double slew_threshold_ms = 0.0;
  // Every offset the daemon knows of and has not corrected, ms, never negative: the
  // model's (slew still to apply, deadband), the clocks' disagreement, the allowance
  // for a downtime bridged by the wall clock, and the serve floor holding the time
  // above the model.
  double uncorrected_offset_ms = 0.0;
  std::optional<double> last_api_latency_ms;    // the latest reply's, good or not
  std::string quota_status;
  std::string rejoin_state;
};

// What the verdict of a contract at now depends on, read from `state` (the live
// _state with _lock held, or a published copy) in daemon mode `mode`; no sequence,
// no save outcome.
ContractInputs contract_inputs(const DaemonState& state, DaemonMode mode, const Instant& now);

// The verdict a contract served at now would give (a slew that has ended taken as
// finished, as the contract finds it), from `state` without changing it; what only
// a contract's own handout can tell (its number's reservation) is left out. The one
// verdict of every reader that does not serve a contract: the shared segment and
// the scrape, and through the scrape pelkd --status and --wait-safe.
ContractVerdict contract_verdict_at(const DaemonState& state, const Instant& now, const Settings& s);

// The wall-clock epoch (seconds) of the last good sync, when there is one that reads.
std::optional<double> last_good_sync_epoch(const DaemonState& state);

// Takes the contract's values at now and applies its state changes: finishes an
// ended slew, clears a run-out guard, raises the serve floor and takes the next
// sequence number from the ledger. No I/O and no log line.
ContractFacts gather_contract(const Instant& now, const Settings& s) REQUIRES(_lock);

// Where a rendered contract holds the values its "contract_served" line copies:
// [begin, end) offsets of each value's text in the body.
struct ContractLogTexts {
  using Span = std::pair<std::size_t, std::size_t>;
  Span request_id, mode, reason, safe_to_consume, cache_age_seconds, api_latency_ms;
};

// Appends the contract document in the reply form, with its final line feed, and
// says where its logged values lie. Reads no state.
ContractLogTexts render_contract(std::string& out, const ContractFacts& facts, const ContractVerdict& verdict);

// The anchor hash material: the four texts joined by "|" ("None" for absent).
std::string anchor_material() REQUIRES(_lock);

// The "mode_transition" line when mode or reason differs from the pair last logged,
// else an empty text; stores the pair. Writes nothing.
std::string contract_transition_line(ContractMode mode, Reason reason, bool safe_to_consume) REQUIRES(_lock);

struct ServedContract {
  ContractFacts facts;
  ContractVerdict verdict;      // decided once the number is covered, or its reservation failed
  LogTicket log_place;          // the contract's place in the log, in sequence order
  std::string transition_line;  // "mode_transition" when the verdict changed, else empty
};

// The request steps of /contract at now under _lock: wake-up, gather and the log
// place; the verdict is left to decide_served_contract.
ServedContract serve_contract(const Instant& now) REQUIRES(_lock);

// Decides the contract once a synced mark covers its number (covered false when
// the reservation failed: the contract is then unsafe) and takes its transition
// line, for one contract after another in sequence order.
void decide_served_contract(ServedContract& served, bool covered) REQUIRES(_lock);

// Writes the contract's transition line and (unless LOG_CONTRACTS is off) its
// "contract_served" line, its values copied from the rendered body, in its place.
// Called without _lock.
void log_served_contract(ServedContract& served, const std::string& body, const ContractLogTexts& texts);

// Appends a decided contract's document to body and logs it. Called without _lock.
void finish_served_contract(std::string& body, ServedContract& served) EXCLUDES(_lock);

// GET /contract: reads the clocks once under _lock, gathers there and asks the cache-file writer for a write,
// which no reply waits for. A number that a synced mark covers is answered at
// once; else the reply is held back until the reservation has ended.
void contract(ReplyWriter& reply) EXCLUDES(_lock);

}  // namespace pelkd
