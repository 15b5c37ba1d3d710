/*
 * Registers connections with the io loop and keeps them in an intrusive list, through which the
 * destructor deletes those still open.
 */
#include "pelkd/service/connection_poller.hpp"

#include <sys/epoll.h>

namespace pelkd {

namespace {

constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

ConnectionPoller::~ConnectionPoller() {
  connections_.clear_and_dispose([](PolledConnection* c) { delete c; });
}

bool ConnectionPoller::add(int fd, PolledConnection* c) {
  if (!loop_.watch(fd, kInputEvents, c)) return false;
  // Linked only after the watch succeeded, so a failed add leaves c with the caller.
  connections_.push_back(*c);
  return true;
}

bool ConnectionPoller::watch_output(int fd, PolledConnection* c, bool output) {
  return loop_.rewatch(fd, kInputEvents | (output ? EPOLLOUT : 0u), c);
}

}  // namespace pelkd
