// The time contract: the current PELK and UTC times with a verdict on them (mode,
// safety, health, reason, validity, uncertainty) under a fixed policy. Serving one
// counts as client activity, raises the serve floor, advances the sequence and
// rewrites the cache file.
#pragma once

#include <string>

#include "pelkd/core/json.hpp"
#include "pelkd/service/reply.hpp"

namespace pelkd {

// Daemon mode to contract mode: live LIVE, holdover HOLDOVER, slewing REJOIN,
// warming WARMING, anything else DEGRADED. Reads no state.
const char* contract_mode_from_daemon_mode_unlocked(const std::string& mode);

// Builds the contract document at now_mono and applies its state changes.
// Called with _lock held; no I/O and no log line.
Json contract_snapshot_unlocked(double now_mono);

// The anchor hash material: the four texts joined by "|" ("None" for absent).
std::string anchor_material_unlocked();

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(const std::string& text);

// The request steps of /contract at now_mono: wake-up, snapshot, transition log,
// "contract_served", cache save. Called with _lock held.
Json serve_contract_unlocked(double now_mono);

// GET /contract; the document is serialised after _lock is released.
void contract(ReplyWriter& reply);

}  // namespace pelkd
