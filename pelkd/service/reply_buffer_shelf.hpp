// The reply buffers lent by the connections of one io thread while they wait for
// a request. A connection takes a pair back when a request arrives, so replies
// are formed without allocating once the shelf holds as many pairs as replies
// are in progress at once, and an idle connection holds no reply memory.
#pragma once

#include <vector>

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

 private:
  std::vector<ReplyBuffers> shelved_;
};

}  // namespace pelkd
