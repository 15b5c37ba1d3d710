#include "pelkd/core/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace pelkd {
namespace {

constexpr const char* kLockSuffix = ".lock";
constexpr std::size_t kPidTextBytes = 24;

std::optional<long> read_pid(int fd) {
  char text[kPidTextBytes] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  if (got <= 0 || std::from_chars(text, text + got, pid).ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// The holder's pid, written once every lock is held through a descriptor of its
// own: the locks are held read-only, so that no descriptor open for writing keeps
// the folder's file system from being remounted read-only.
void write_pid(const std::string& path) {
  int fd = open((path + kLockSuffix).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // the pid only names the holder in a refusal: the lock holds without it
  std::string text = std::to_string(getpid()) + "\n";
  [[maybe_unused]] ssize_t wrote = write(fd, text.data(), text.size());
  close(fd);
}

// Opens the lock file of path read-only into fd, creating it when create is set
// (else a missing one leaves fd at -1).
void open_lock_file(const std::string& lock_path, bool create, int& fd) {
  fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT || !create) return;
  int created = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (created < 0) return;
  close(created);
  fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Locks the lock file of path into fd. A lock file that cannot be opened or made
// (a missing or read-only folder, which the daemon reports where it writes the
// file itself) leaves the path unguarded; only another holder refuses.
std::optional<StateInUse> lock_one(const std::string& path, bool create, int& fd) {
  open_lock_file(path + kLockSuffix, create, fd);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  StateInUse refusal{path, read_pid(fd)};
  close(fd);
  fd = -1;
  return refusal;
}

}  // namespace

std::optional<StateInUse> lock_state(const std::vector<std::string>& paths) {
  std::vector<int> held(paths.size(), -1);
  // The lock files that exist first, so that a refusal creates none; the pids
  // go in once every lock is held, so that a refusal writes none.
  for (bool create : {false, true}) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].empty() || held[i] >= 0) continue;
      if (auto refusal = lock_one(paths[i], create, held[i])) {
        for (int fd : held) {
          if (fd >= 0) close(fd);
        }
        return refusal;
      }
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (held[i] >= 0) write_pid(paths[i]);
  }
  return std::nullopt;  // the descriptors stay open, and the locks with them, until the process ends
}

std::string describe(const StateInUse& refusal) {
  return refusal.path + " is in use by another daemon (pid " +
         (refusal.holder_pid ? std::to_string(*refusal.holder_pid) : std::string("unknown")) + ")";
}

}  // namespace pelkd
