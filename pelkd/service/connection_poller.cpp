#include "pelkd/service/connection_poller.hpp"

#include <cerrno>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

namespace pelkd {

namespace {

constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

int new_epoll() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create an epoll instance");
  return fd;
}

}  // namespace

ConnectionPoller::ConnectionPoller(boost::asio::io_context& context) : context_(context), epoll_(context, new_epoll()) {
  wait();
}

ConnectionPoller::~ConnectionPoller() {
  connections_.clear_and_dispose([](PolledConnection* c) { delete c; });
}

bool ConnectionPoller::add(int fd, PolledConnection* c) {
  epoll_event event{};
  event.events = kInputEvents;
  event.data.ptr = c;
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  connections_.push_back(*c);
  return true;
}

bool ConnectionPoller::watch_output(int fd, PolledConnection* c, bool output) {
  epoll_event event{};
  event.events = kInputEvents | (output ? EPOLLOUT : 0u);
  event.data.ptr = c;
  return ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_MOD, fd, &event) == 0;
}

// The event loop registers the epoll descriptor edge-triggered, and a wait sees
// only readiness that comes after it starts: events that came before are taken
// by polling once more right after starting it.
void ConnectionPoller::wait() {
  if (waiting_) return;  // the wait in flight started earlier and sees what comes
  waiting_ = true;
  epoll_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::beast::error_code ec) {
    waiting_ = false;
    if (!ec) on_ready();  // else the server stops
  });
  on_ready();
}

void ConnectionPoller::on_ready() {
  if (dispatch_batch()) {
    // The rest waits behind the other work of the loop.
    boost::asio::post(context_, [this] { on_ready(); });
    return;
  }
  wait();
}

bool ConnectionPoller::dispatch_batch() {
  int ready = ::epoll_wait(epoll_.native_handle(), events_.data(), kBatch, 0);
  // A connection is deleted only while handling its own events, so the others
  // of the batch are still there.
  for (int i = 0; i < ready; ++i) {
    static_cast<PolledConnection*>(events_[i].data.ptr)->on_events(events_[i].events);
  }
  return ready == kBatch;
}

}  // namespace pelkd
