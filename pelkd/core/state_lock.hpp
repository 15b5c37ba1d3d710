// One daemon per state: each file a daemon owns (the cache file, its sequence
// mark, the usage file, the segment) is held through an exclusive flock on a
// lock file beside it (the path with ".lock" appended),
// since the files themselves are replaced by rename and a lock on one would not
// outlive its replacement. The holder writes its pid into the lock file, so that
// a second daemon can name it. Held until the process ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelkd {

// Why a daemon may not take a file.
struct StateInUse {
  std::string path;                // the file another process holds
  std::optional<long> holder_pid;  // from its lock file, when readable
};

// Locks every path (empty ones skipped), or none: the refusal, after releasing
// what it had taken. Creates a missing lock file, and changes no other file. A
// lock file that cannot be made (a missing or read-only folder) leaves its path
// unguarded rather than refusing.
std::optional<StateInUse> lock_state(const std::vector<std::string>& paths);

// The refusal as one line for stderr.
std::string describe(const StateInUse& refusal);

}  // namespace pelkd
