// The serve floor kept across a crash within one boot: the PELK time last served (by
// /now, /contract and the segment's writes) in a small mapped file in the runtime
// folder, named by the boot that wrote it, so that a start in the same boot never
// serves below what a killed daemon served. Each serving thread keeps its own word
// (its own cache line), so a serve costs one relaxed store into the mapping and no
// system call; a start takes the largest word. Without the file (it cannot be
// created) the daemon serves on without it.
#pragma once

#include <optional>
#include <string>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/model/clock_model.hpp"

namespace pelkd {

// Beside the segment, in the runtime folder; empty when no segment is published. (Not
// beside the cache file: a mapping open for writing keeps its file system from being
// remounted read-only.)
std::string serve_floor_path();

// Maps the file at path, creating it, and reads back the floor a daemon of this boot
// left there, which then holds the model's floor (now, when it has a time; else at
// its first anchor, see raise_to_floor_kept_before_start). Logs "serve_floor_unavailable"
// and keeps nothing when the file cannot be used. Once, at start, before any serve.
void open_serve_floor_file(const std::string& path) EXCLUDES(_lock);

// Keeps pelk_epoch, the PELK time this thread has just served. Lock-free; a no-op
// without the file.
void keep_served(double pelk_epoch);

// What a reader serves of the model's epochs: raised to the serve floor
// (apply_serve_floor), the PELK time then kept for a restart (keep_served). The
// one way /now, /contract and the shared segment serve a time; the epochs come
// back unchanged, and nothing is kept, without a time.
ModelEpochs serve_at_floor(const ClockModel& clock, const ModelEpochs& model);

// The floor restarted at pelk_epoch (a re-anchor lets it follow downwards): every
// word holds it. A thread serving from a copy published before may still keep a
// value of the old floor afterwards; a later start then holds that time, counted in
// the bound.
void restart_kept_floor(double pelk_epoch) REQUIRES(_lock);

// Raises the model's floor to what the file held at start, once the model has a time.
void raise_to_floor_kept_before_start(const ClockModel& model) REQUIRES(_lock);

// Tests: unmaps the file and forgets what it held.
void close_serve_floor_file() EXCLUDES(_lock);

}  // namespace pelkd
