/*
 * Renders the model time, its error bound and the contract verdict as one line of JSON for a
 * daemon downstream. The handler reads the clock once and passes that instant both to the lookup
 * of the published copy and to the renderer, which derives the time, verdict, validity and bound
 * from that one pair, so they describe the same moment.
 */
#include "pelkd/service/site_time.hpp"

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/model/trusted_time.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/reading.hpp"
#include "pelkd/sync/site_verdict.hpp"

namespace pelkd {

void render_site_time(std::string& out, const DaemonState& state, const Instant& now, const Settings& s) {
  ModelEpochs model = model_epochs(state.clock, now.boot_sec);
  ContractVerdict verdict = contract_verdict_at(state, now, s);
  ContractValidity validity = contract_validity(verdict, now.wall_epoch(), last_good_sync_epoch(state), s);
  // Stays absent while the model has no time, and is then written as null.
  std::optional<double> uncertainty_ms;
  if (model.has_time()) uncertainty_ms = model_uncertainty_ms(state, now, s);

  ReplyObjectWriter doc(out);
  doc.epoch_time_or_null("pelk_time", model.pelk);
  // The verdict's safe flag goes out as true only when the model also has a time. This chain ends
  // in close(), before the outer object takes its next member.
  ReplyObjectWriter(doc.member(kSiteMember))
      .text(kSiteMode, contract_mode_text(verdict.mode))
      .text(kSiteReason, reason_text(verdict.reason))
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
  Instant now = read_instant();
  const PublishedState& published = settled_published_state(now.boot_sec);
  render_site_time(reply.body(), published.state, now, settings());
}

}  // namespace pelkd
