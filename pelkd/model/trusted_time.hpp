// The daemon's trusted time: what it knows about the current UTC time without
// resting on the wall clock alone, so that a host whose clock is wrong (a board
// without a clock battery, a restored snapshot, a clock set by hand) still gets a
// time, and nobody can roll the daemon back below what it already knew. Pure
// functions of a state (the live _state under _lock, or a published copy), the
// instant and the settings passed in.
#pragma once

#include <optional>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/model/records.hpp"

namespace pelkd {

// UTC epoch at which this binary was built (configured): no honest clock reads less.
double build_epoch();

// Tests replace the build date; std::nullopt returns to the binary's own.
void set_test_build_epoch(std::optional<double> epoch);

// Latency of the sample the model rests on, ms: the bound's latency. An older cache
// file did not keep it; the latest reply's latency stands in.
std::optional<double> anchor_latency_ms(const SyncRecord& sync);

// Seconds the wall clock has counted since the last good sync beyond what the boot
// clock has counted, once more than a small allowance (1 s plus 500 ppm, what a
// disciplined clock may be slewed by); else 0.0. Only the wall clock running ahead
// counts: the boot clock never counts time that did not pass, so a wall clock that
// counted less was set back, and the model, on the boot clock, is right. When the
// boot clock stopped (a paused or restored virtual machine), the model is behind by
// up to this much. A suspend moves both clocks alike and is no disagreement.
double clock_disagreement_sec(const DaemonState& state, const Instant& now);

// What the bound holds beside the anchor's latency, the model's own offsets and its
// growth, at now, ms: the clocks' disagreement, the allowance for a downtime bridged
// by the wall clock, the one for the upstream's own correction (refused samples'
// deficit, a taken correction's spread), and what the anchor's sample inherited (its
// age's spread, a site's bound).
double host_clock_error_ms(const DaemonState& state, const Instant& now);

// The uncertainty of the model at now, ms: the anchor's latency, the growth
// over the age of the last good sync, the offset known and not yet corrected, the
// clocks' disagreement and the allowance for a downtime bridged by the wall clock.
double model_uncertainty_ms(const DaemonState& state, const Instant& now, const Settings& s);

// A trusted lower bound on the current UTC epoch: the later of the build date and
// the last good sync's UTC time plus what the boot clock counted since (within the
// boot that saw it; its UTC time alone after a reboot). The model's own UTC time is
// no such bound: it keeps the model's PELK-UTC difference, so it follows a jump of
// the upstream's PELK offset.
double trusted_lower_bound(const DaemonState& state, double now_mono);

// How far the wall clock lies below the trusted lower bound, seconds, when by more
// than a second (the episode of "wall_clock_behind"); else absent.
std::optional<double> wall_clock_behind_sec(const DaemonState& state, const Instant& now);

// The time the upstream's replies are judged against: the trusted lower bound once the
// model rests on a sample of this boot (the boot clock carries it); before that the
// wall clock, or the trusted lower bound while the wall clock lies below it.
double trusted_reference_epoch(const DaemonState& state, const Instant& now);

// The UTC epoch at which the upstream's certificate is checked: the model's time
// while the model rests on a sample of this boot; absent otherwise (the reply's own
// time is then checked against the certificate, see certificate_window_accepts).
std::optional<double> certificate_check_epoch(const DaemonState& state, double now_mono);

// A certificate chain's validity, UTC epochs: the latest start and earliest end.
struct CertificateWindow {
  double not_before;
  double not_after;
  bool contains(double epoch) const { return not_before <= epoch && epoch <= not_after; }
};

// Whether a reply whose certificate was checked without a time may be used: its
// window holds the wall clock, or, with the wall clock outside it (far ahead or
// behind), it holds the upstream's claimed UTC time and that time is not below the
// trusted lower bound less the reply's latency.
bool certificate_window_accepts(const CertificateWindow& window, double wall_epoch, double claimed_utc_epoch,
                                double lower_bound_epoch, double latency_sec);

}  // namespace pelkd
