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

#include "pelkd/core/wake_event.hpp"

namespace pelkd {
namespace {

constexpr int kBacklog = 64;
constexpr int kStopCheckMs = 100;  // how long a stop may wait for the handoff thread to see it

}  // namespace

SegmentHandoff::SegmentHandoff(const std::string& segment_path) {
  std::string path = segment_path + kHandoffSuffix;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "cannot listen at " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(path.c_str());
  // Any user may connect, as any user may read the file.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, kBacklog) != 0) {
    int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "cannot listen at " + path);
  }
}

SegmentHandoff::~SegmentHandoff() {
  ::close(listener_);
  MutexHold hold(mutex_);
  if (offered_ >= 0) ::close(offered_);
}

void SegmentHandoff::offer(int memfd) {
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
  while (!stopping.is_set()) {
    pollfd pending{listener_, POLLIN, 0};
    if (::poll(&pending, 1, kStopCheckMs) <= 0) continue;
    int reader = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (reader < 0) continue;
    answer(reader);
    ::close(reader);
  }
}

void SegmentHandoff::answer(int reader) {
  int memfd = -1;
  {
    MutexHold hold(mutex_);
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
  if (memfd >= 0) ::close(memfd);
}

}  // namespace pelkd
