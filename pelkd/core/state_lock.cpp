#include "pelkd/core/state_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

void write_pid(int fd) {
  std::string text = std::to_string(getpid()) + "\n";
  // The pid only names the holder in a refusal: the lock holds without it.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

// Locks the lock file of path into fd; a missing one is created only when
// create is set (else fd stays -1). The refusal when another process holds it.
std::optional<StateInUse> lock_one(const std::string& path, bool create, int& fd) {
  std::string lock_path = path + kLockSuffix;
  fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
  if (fd < 0 && errno == ENOENT && !create) return std::nullopt;
  if (fd < 0) return StateInUse{path, std::nullopt, "cannot open " + lock_path + ": " + std::strerror(errno)};
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return std::nullopt;
  int error = errno;
  StateInUse refusal{path, read_pid(fd), ""};
  if (error != EAGAIN && error != EACCES) refusal.error = "cannot lock " + lock_path + ": " + std::strerror(error);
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
  for (int fd : held) {
    if (fd >= 0) write_pid(fd);
  }
  return std::nullopt;  // the descriptors stay open, and the locks with them, until the process ends
}

std::string describe(const StateInUse& refusal) {
  if (!refusal.error.empty()) return refusal.error;
  return refusal.path + " is in use by another daemon (pid " +
         (refusal.holder_pid ? std::to_string(*refusal.holder_pid) : std::string("unknown")) + ")";
}

}  // namespace pelkd
