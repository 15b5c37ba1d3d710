// The segment's handoff: a unix socket beside the segment file (its path with
// ".sock" appended) that hands each reader that connects the descriptor of the
// daemon's sealed memory file, so that the memory a reader maps cannot shrink
// under it (the file at the path can: its owner may truncate it).
#pragma once

#include <sys/types.h>

#include <string>

#include "pelkd/core/mutex.hpp"
#include "pelkd/core/wake_event.hpp"

namespace pelkd {

inline constexpr const char* kHandoffSuffix = ".sock";

class SegmentHandoff {
 public:
  // Listens at segment_path + ".sock", replacing a socket left there (the
  // segment's lock says no other daemon uses it). Throws std::system_error.
  explicit SegmentHandoff(const std::string& segment_path);
  // Removes the socket, unless the path no longer holds the one bound here (a
  // daemon started after the lock file was removed has bound its own).
  ~SegmentHandoff();
  SegmentHandoff(const SegmentHandoff&) = delete;
  SegmentHandoff& operator=(const SegmentHandoff&) = delete;

  // The memory file to hand out from now on (a copy of the descriptor is kept);
  // -1 hands out nothing, and a reader then maps the file.
  void offer(int memfd) EXCLUDES(mutex_);
  // Answers readers until stopping is set (seen at once); its own thread.
  void serve(const WakeEvent& stopping) EXCLUDES(mutex_);

 private:
  void answer(int reader) EXCLUDES(mutex_);

  std::string path_;
  dev_t bound_device_ = 0;  // of the socket bound at path_, to know it again at the end
  ino_t bound_inode_ = 0;
  int listener_ = -1;
  Mutex mutex_;
  int offered_ GUARDED_BY(mutex_) = -1;
};

}  // namespace pelkd
