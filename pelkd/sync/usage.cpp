/*
 * Keeps the request count in the shared quota fields in step with the calendar month, the
 * configured limit and a small JSON file. Counting rolls the month first, adds one, then grades
 * the total. Loading puts back the stored period and count before the same roll decides whether
 * they still apply. File reads and writes happen outside the state lock.
 */
#include "pelkd/sync/usage.hpp"

#include <cmath>
#include <stdexcept>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/save_failures.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kLoadErrorPrefix = "usage_load_error: ";

// The usage file has one writer, the refresher thread.
SaveFailures& save_failures() {
  static SaveFailures failures{"usage_save_error: ", Event::kUsageSaveFailed};
  return failures;
}

}  // namespace

void maybe_roll_usage_period() {
  std::string current = current_period_start_iso();
  // Tests for equality, not order, so a clock set back into an earlier month also restarts the
  // count at 0.
  if (_state.quota.usage_period_start == current) return;
  _state.quota.usage_period_start = current;
  _state.quota.requests_used = 0;
  _state.quota.quota_status = kQuotaOk;
  _state.quota.quota_exhausted = false;
}

void recompute_quota_status() {
  long long used = _state.quota.requests_used;
  long long limit = settings().REQUESTS_LIMIT;
  // Truncation lowers the thresholds: a limit of 99 turns critical at 94 (from 94.05) and warning
  // at 79 (from 79.2).
  auto threshold = [limit](double share) { return static_cast<long long>(std::trunc(static_cast<double>(limit) * share)); };
  // Levels are tested from the highest down, since an exhausted count also passes the lower
  // thresholds.
  if (used >= limit) {
    _state.quota.quota_status = kQuotaExhausted;
  } else if (used >= threshold(0.95)) {
    _state.quota.quota_status = kQuotaCritical;
  } else if (used >= threshold(0.8)) {
    _state.quota.quota_status = kQuotaWarning;
  } else {
    _state.quota.quota_status = kQuotaOk;
  }
  _state.quota.quota_exhausted = _state.quota.quota_status == kQuotaExhausted;
}

void mark_request_used() {
  maybe_roll_usage_period();
  _state.quota.requests_used += 1;
  recompute_quota_status();
}

Json build_usage_snapshot() {
  Json doc = Json::object();
  doc["period_start"] = json_or_null(_state.quota.usage_period_start);
  doc["requests_used"] = _state.quota.requests_used;
  doc["requests_limit"] = settings().REQUESTS_LIMIT;
  doc["quota_status"] = _state.quota.quota_status;
  return doc;
}

void save_usage() {
  try {
    Json snapshot;
    {
      // The lock covers only the copy, so a slow disk does not hold up other users of the state.
      StateLock hold(StateLock::kNoPublish);
      snapshot = build_usage_snapshot();
    }
    replace_file(settings().USAGE_FILE, dump_file_form(snapshot));
    save_failures().succeeded();
  } catch (const std::exception& e) {
    save_failures().failed(e.what());
  }
}

void load_usage() {
  try {
    auto text = read_file_if_exists(settings().USAGE_FILE, kFileJsonLimits.max_bytes);
    if (!text) {
      StateLock hold;
      maybe_roll_usage_period();
      return;
    }
    Json doc = parse_json_document(*text, kFileJsonLimits);
    if (!doc.is_object()) throw std::invalid_argument("usage document is not a JSON object");
    auto period = doc.find("period_start");
    auto used = doc.find("requests_used");
    // Runs before any state is changed, so a malformed count throws with the quota fields
    // untouched; an absent one counts as 0.
    long long count = used == doc.end() ? 0 : integer_from_json(*used, "requests_used", 0);
    StateLock hold;
    // A period stored in another form (or type) never equals the month-start text, so the roll resets it.
    _state.quota.usage_period_start.reset();
    if (period != doc.end() && period->is_string()) _state.quota.usage_period_start = period->get<std::string>();
    _state.quota.requests_used = count;
    // Needs the restored period in place: a count from this month survives, one from another month
    // becomes 0. The level is then derived afresh, because the limit may have changed since the
    // file was written.
    maybe_roll_usage_period();
    recompute_quota_status();
  } catch (const std::exception& e) {
    {
      StateLock hold;
      maybe_roll_usage_period();
      record_load_error(std::string(kLoadErrorPrefix) + e.what());
    }
    json_log(Event::kUsageLoadFailed, "WARN",
             {{"error", e.what()}, {"source_authority", kSourceAuthority}, {"local_role", kLocalRole}});
  }
}

}  // namespace pelkd
