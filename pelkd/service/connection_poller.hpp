// The client connections of one io thread: their raw descriptors sit in the
// thread's loop, which reports their readiness to them, so the loop keeps no
// state per connection. The poller owns its connections: a connection deletes
// itself when it ends, and the poller deletes those still open when it goes.
#pragma once

#include <cstdint>

#include <boost/intrusive/list.hpp>

#include "pelkd/service/io_loop.hpp"

namespace pelkd {

// A connection whose descriptor the poller watches.
class PolledConnection
    : public DescriptorWatcher,
      public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual ~PolledConnection() = default;
};

// Touched only by its io thread.
class ConnectionPoller {
 public:
  // loop must outlive the poller.
  explicit ConnectionPoller(IoLoop& loop) : loop_(loop) {}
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
  IoLoop& loop_;
  boost::intrusive::list<PolledConnection, boost::intrusive::constant_time_size<false>> connections_;
};

}  // namespace pelkd
