/*
 * Listens on a unix socket and tries to send each accepted connection one byte, with a duplicate
 * of the offered descriptor attached when there is one. The offering and the serving thread meet
 * at that descriptor, under the mutex; each works on its own duplicate, so sends and closes happen
 * outside the lock. The serving loop must have returned before destruction, which closes the
 * listener it polls.
 */
#include "pelkd/service/segment_handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "pelkd/core/wake_event.hpp"

namespace pelkd {
namespace {

constexpr int kBacklog = 64;
// How long the handoff waits after accept finds no descriptor or memory left: the
// reader stays queued and the listener readable, so trying again at once would spin.
constexpr double kAcceptRetrySec = 0.1;

}  // namespace

SegmentHandoff::SegmentHandoff(const std::string& segment_path) : path_(segment_path + kHandoffSuffix) {
  const std::string& path = path_;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The suffix counts towards the limit, and an equal length is refused too: with 108 bytes of
  // sun_path, 107 characters and the terminating NUL fit.
  if (path.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "cannot listen at " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(path.c_str());
  // Any user may connect, as any user may read the file.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, kBacklog) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "cannot listen at " + path);
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) == 0) {
    bound_device_ = bound.st_dev;
    bound_inode_ = bound.st_ino;
  }
}

SegmentHandoff::~SegmentHandoff() {
  struct stat at_path {};
  if (::lstat(path_.c_str(), &at_path) == 0 && S_ISSOCK(at_path.st_mode) && at_path.st_dev == bound_device_ &&
      at_path.st_ino == bound_inode_) {
    ::unlink(path_.c_str());
  }
  ::close(listener_);
  int offered = -1;
  {
    MutexHold hold(mutex_);
    std::swap(offered, offered_);
  }
  if (offered >= 0) ::close(offered);
}

void SegmentHandoff::offer(int memfd) {
  // A failed duplication also gives -1, which withdraws the earlier offer.
  int copy = memfd >= 0 ? ::fcntl(memfd, F_DUPFD_CLOEXEC, 0) : -1;
  int previous = -1;
  {
    MutexHold hold(mutex_);
    previous = offered_;
    offered_ = copy;
  }
  if (previous >= 0) ::close(previous);
}

void SegmentHandoff::serve(const WakeEvent& stopping) {
  pollfd waits[2] = {{listener_, POLLIN, 0}, {stopping.descriptor(), POLLIN, 0}};
  while (!stopping.is_set()) {
    // The stop event is polled only to end the wait; the loop condition reads it. An interrupted
    // poll also goes back there.
    if (::poll(waits, 2, -1) <= 0 || waits[0].revents == 0) continue;
    int reader = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (reader < 0) {
      // Other failures, such as a reader gone before accept, go straight back to poll.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) stopping.wait(kAcceptRetrySec);
      continue;
    }
    answer(reader);
    ::close(reader);
  }
}

void SegmentHandoff::answer(int reader) {
  int memfd = -1;
  {
    MutexHold hold(mutex_);
    // Duplicated under the lock, since offer may close the stored descriptor once the lock is
    // free.
    if (offered_ >= 0) memfd = ::fcntl(offered_, F_DUPFD_CLOEXEC, 0);
  }
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (memfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &memfd, sizeof memfd);
  }
  // One byte with or without the descriptor; a reader that does not read it loses it.
  [[maybe_unused]] ssize_t sent = ::sendmsg(reader, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A sent message holds its own reference to the memory file, so the reader still gets it after
  // this close.
  if (memfd >= 0) ::close(memfd);
}

}  // namespace pelkd
