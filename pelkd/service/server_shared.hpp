// What the listener shares with its sessions: the route table, the limits and
// the connection counts, and each io thread's slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "pelkd/service/connection_poller.hpp"
#include "pelkd/service/deadline_sweeper.hpp"
#include "pelkd/service/http_connection.hpp"
#include "pelkd/service/io_loop.hpp"
#include "pelkd/service/reply_buffer_shelf.hpp"
#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

// One io thread: its event loop, its connections, the lists of those waiting
// with a deadline and the reply buffers of its idle connections.
struct IoSlot {
  // Declared first: the connections the poller deletes still unlink from them.
  ConnectionList idle;       // waiting for the first byte of a request
  ConnectionList receiving;  // between the first byte of a request and its end
  ConnectionList writing;    // writing a reply to a full socket, or lingering after it
  ReplyBufferShelf reply_buffers;
  IoLoop loop;  // declared before what watches or times with it: they go first
  DeadlineSweeper sweeper{loop, idle, receiving, writing};
  ConnectionPoller poller{loop};  // declared last: its connections go first
};

struct ServerShared {
  std::vector<Route> routes;
  ServerLimits limits;
  // Atomics: every io thread counts its own connections in these, and /metrics reads them.
  std::atomic<std::size_t> open_connections{0};
  // Connections closed to make room since start; an episode reports its share.
  std::atomic<std::size_t> idle_closed{0};  // waiting for a request
  std::atomic<std::size_t> slow_closed{0};  // in the middle of receiving one
};

}  // namespace pelkd
