// What the listener shares with its sessions: the route table, the limits and
// the connection counts, and each io thread's slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pelkd/service/http_connection.hpp"
#include "pelkd/service/idle_connections.hpp"
#include "pelkd/service/reply_buffer_shelf.hpp"

namespace pelkd {

// One io thread: its event loop, its idle connections and their reply buffers.
struct IoSlot {
  IdleConnections idle;  // declared first: the sessions the context destroys still unlink from it
  ReplyBufferShelf reply_buffers;
  boost::asio::io_context context{1};
};

struct ServerShared {
  std::vector<Route> routes;
  ServerLimits limits;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> idle_closed{0};  // since start; an episode reports its share
};

}  // namespace pelkd
