#include "pelkd/service/site_time.hpp"

#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/reading.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/sync/site_verdict.hpp"

namespace pelkd {

void render_site_time(std::string& out, const DaemonState& state, double now_mono, double wall_epoch) {
  const Settings& s = settings();
  ModelEpochs model = model_epochs(state.clock, now_mono);
  ContractVerdict verdict = decide_contract(contract_inputs(state, daemon_mode(state, now_mono), now_mono), s);
  std::optional<double> last_sync_epoch;
  if (auto us = state.sync.last_ok ? parse_iso_utc_us(*state.sync.last_ok) : std::nullopt) {
    last_sync_epoch = static_cast<double>(*us) / 1e6;
  }
  ContractValidity validity = contract_validity(verdict, wall_epoch, last_sync_epoch, s);
  std::optional<double> uncertainty_ms;
  if (model.has_time()) uncertainty_ms = model_uncertainty_ms(state, now_mono, wall_epoch);

  ReplyObjectWriter doc(out);
  doc.epoch_time_or_null("pelk_time", model.pelk);
  ReplyObjectWriter(doc.member(kSiteMember))
      .text(kSiteMode, verdict.mode)
      .text(kSiteReason, verdict.reason)
      .boolean(kSiteSafeToConsume, verdict.safe_to_consume && model.has_time())
      .number_or_null(kSiteUncertaintyMs, uncertainty_ms)
      .epoch_time_or_null(kSiteValidUntil, validity.valid_until_epoch)
      .close();
  doc.text("source", kSiteMember);
  doc.epoch_time_or_null("utc_time", model.utc);
  doc.close();
  out += '\n';
}

void site_time(ReplyWriter& reply) {
  double now_mono = mono_now();
  const PublishedState& published = settled_published_state(now_mono);
  render_site_time(reply.body(), published.state, now_mono, static_cast<double>(wall_now_us()) / 1e6);
}

}  // namespace pelkd
