/*
 * Sends one datagram to a Unix socket and reports success only when the whole message was
 * accepted; an unset variable, a name too long or a full queue gives false.
 */
#include "pelkd/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pelkd {

bool notify_service_manager(const std::string& message) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || target[0] == '\0') return false;
  std::string path(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract address starts with a NUL byte and is exactly as long as its name.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // "@ab" counts 3 name bytes; "/run/n" counts 6 plus its NUL, which the zeroed address already
  // holds.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace pelkd
