// The shared segment: the model and the verdict in a small file that applications
// map read-only (readers/pelk_time.h spells the layout and the read protocol), so
// that a read costs a clock read and some arithmetic instead of an HTTP round trip.
// Two slots are written in turn under a 64-bit sequence, so a reader never waits
// for the writer, and a writer killed mid-update leaves the other slot whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelkd {

// One update's values. Times named _boot_ns are CLOCK_BOOTTIME readings in
// nanoseconds; _pelk_ns/_utc_ns are epochs in nanoseconds on that scale.
struct SegmentInputs {
  std::int64_t heartbeat_boot_ns = 0;  // when the values were taken
  std::int64_t heartbeat_wall_ns = 0;  // the wall clock (UTC, ns since 1970) read with it
  bool has_time = false;               // the model has an anchor
  std::int64_t anchor_boot_ns = 0;
  std::int64_t anchor_pelk_ns = 0;
  std::int64_t anchor_utc_ns = 0;
  std::int64_t rate_ppb = 0;           // model rate minus one, parts per billion
  std::int64_t slew_total_ns = 0;      // signed; positive when the model was behind
  std::int64_t slew_start_boot_ns = 0;
  std::int64_t slew_end_boot_ns = 0;
  std::int64_t offset_ns = 0;          // known offset left uncorrected, signed
  std::int64_t base_uncertainty_ns = 0;
  std::int64_t growth_ps_per_s = 0;    // uncertainty growth per second since the last good sync
  std::optional<std::int64_t> sync_boot_ns;  // the last good sync, absent without one
  std::int64_t valid_until_boot_ns = 0;
  std::int64_t hard_limit_ns = 0;      // hard holdover limit
  std::int64_t coarse_lag_ns = 0;      // how far the coarse clocks may lag the fine ones (0: unknown)
  int mode = 0;                        // PELK_TIME_LIVE ...
  int reason = 0;                      // index of pelk_time_reason_name
  bool safe_to_consume = false;
};

// Owns the segment at a path from creation on. The constructor writes the first
// update into a new file beside the path, its space reserved, renames it over the
// path and marks the file it replaced (when it is a segment) superseded; the file
// is never truncated or shrunk afterwards. The daemon writes its own copy in a
// sealed memory file (which readers can be handed: it cannot shrink under them)
// and copies each step into the file with pwrite, never through a mapping: a
// file that someone else shrinks cannot fault the daemon (readers that map the
// file remain exposed to that). Throws std::system_error. Not
// thread-safe: one thread publishes.
class SegmentWriter {
 public:
  SegmentWriter(const std::string& path, const SegmentInputs& first);
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Writes the next update into the slot readers are not directed to.
  void publish(const SegmentInputs& inputs);
  std::uint64_t updates() const { return sequence_; }
  // Whether the file at path is still this segment, whole (not removed, replaced
  // or shrunk).
  bool still_at(const std::string& path) const;
  // Marks this segment superseded, for readers of the memory file and of the file.
  void supersede();
  // The sealed memory file that holds the daemon's copy, for handing to readers.
  int shared_memory() const { return memfd_; }

 private:
  void release();
  // Copies bytes of the daemon's own copy at offset into the file.
  void copy_to_file(std::size_t offset, std::size_t bytes);

  int fd_ = -1;                    // the file, written with pwrite only
  dev_t device_ = 0;               // its identity, for still_at
  ino_t inode_ = 0;
  int memfd_ = -1;                 // the daemon's own copy: a memory file sealed against shrinking
  unsigned char* base_ = nullptr;  // its mapping, the only writable one
  std::uint64_t sequence_ = 0;
  std::uint64_t pid_ = 0;
  std::int64_t start_boot_ns_ = 0;
  char boot_id_[40] = {};
};

// Tests only: called by publish() between a slot's fences, half-way through its
// words (the slot is torn while it runs); nullptr removes it.
void set_segment_test_pause(void (*pause)());

// Seconds on the daemon's clocks to whole nanoseconds, exact for the double given.
std::int64_t seconds_to_ns(double seconds);

}  // namespace pelkd
