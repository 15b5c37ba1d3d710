// What the listener shares with its sessions: the route table, the limits and
// the connection counts, and each io thread's slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pelkd/service/http_connection.hpp"
#include "pelkd/service/reply_buffer_shelf.hpp"
#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

// One io thread: its event loop, the connections it may shed and the reply
// buffers of its idle connections.
struct IoSlot {
  // Declared first: the sessions the context destroys still unlink from them.
  ConnectionList idle;       // waiting for the first byte of a request
  ConnectionList receiving;  // between the first byte of a request and its end
  ReplyBufferShelf reply_buffers;
  boost::asio::io_context context{1};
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
