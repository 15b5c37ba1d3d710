// The readiness of one io thread's client connections: their raw descriptors sit
// in an epoll instance of the thread's own, and that epoll descriptor is the one
// thing the thread's event loop waits on for them, so the loop keeps no state per
// connection. The poller owns its connections: a connection deletes itself when
// it ends, and the poller deletes those still open when it goes.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>

namespace pelkd {

// A connection whose descriptor the poller watches.
class PolledConnection
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual ~PolledConnection() = default;
  // The epoll events that came for the descriptor; may delete the connection.
  virtual void on_events(std::uint32_t events) = 0;
};

// Touched only by its io thread.
class ConnectionPoller {
 public:
  // Throws std::system_error when no epoll instance can be made.
  explicit ConnectionPoller(boost::asio::io_context& context);
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  // Watches fd for c, edge-triggered, for input and the peer's close, and owns c
  // from now on; false (c not owned) when the descriptor cannot be watched.
  bool add(int fd, PolledConnection* c);
  // Also reports, edge-triggered, when fd can take more output (while a write
  // is partial); false when the descriptor cannot be watched any longer.
  bool watch_output(int fd, PolledConnection* c, bool output);

 private:
  // Epoll events taken in one call.
  static constexpr int kBatch = 64;

  void wait();
  void on_ready();
  // Hands out one batch of events; true when the batch was full (more may wait).
  bool dispatch_batch();

  boost::asio::io_context& context_;
  boost::asio::posix::stream_descriptor epoll_;  // owns the epoll descriptor
  boost::intrusive::list<PolledConnection, boost::intrusive::constant_time_size<false>> connections_;
  bool waiting_ = false;  // a wait on epoll_ is in flight
  std::array<epoll_event, kBatch> events_;
};

}  // namespace pelkd
