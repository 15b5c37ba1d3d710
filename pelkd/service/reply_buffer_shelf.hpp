// The reply buffers and read buffers lent by the connections of one io thread
// while they wait for a request. A connection takes a pair and a read buffer
// back when a request arrives, so requests are read and replies formed without
// allocating once the shelf holds as many as requests are in progress at once,
// and an idle connection holds no buffer memory.
#pragma once

#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "pelkd/service/http_connection.hpp"

namespace pelkd {

// Touched only by its io thread.
class ReplyBufferShelf {
 public:
  ReplyBufferShelf();

  // Takes the buffers of a connection that goes idle.
  void lend(ReplyBuffers& buffers);

  // Gives a connection without buffers (new, or back from idle) a shelved pair,
  // when there is one.
  void take_back(ReplyBuffers& buffers);

  // The same for an emptied read buffer.
  void lend(boost::beast::flat_buffer& buffer);
  void take_back(boost::beast::flat_buffer& buffer);

 private:
  std::vector<ReplyBuffers> shelved_;
  std::vector<boost::beast::flat_buffer> shelved_reads_;
};

}  // namespace pelkd
