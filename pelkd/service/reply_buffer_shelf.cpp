#include "pelkd/service/reply_buffer_shelf.hpp"

#include <string>
#include <utility>

namespace pelkd {

namespace {

// Reply buffers an io thread keeps for its connections (pairs), and the largest
// buffer it keeps (bytes): enough for every reply in progress at once under
// load, without holding memory for each idle connection.
constexpr std::size_t kShelvedReplyBuffers = 64;
constexpr std::size_t kLargestShelvedBytes = 16384;

const std::size_t kEmptyCapacity = std::string().capacity();

}  // namespace

ReplyBufferShelf::ReplyBufferShelf() { shelved_.reserve(kShelvedReplyBuffers); }

void ReplyBufferShelf::lend(ReplyBuffers& buffers) {
  bool holds_memory = buffers.head.capacity() > kEmptyCapacity || buffers.body.capacity() > kEmptyCapacity;
  if (!holds_memory) return;
  bool keep = shelved_.size() < kShelvedReplyBuffers && buffers.head.capacity() <= kLargestShelvedBytes &&
              buffers.body.capacity() <= kLargestShelvedBytes;
  if (keep) {
    shelved_.push_back(std::move(buffers));
    return;
  }
  for (std::string* buffer : {&buffers.head, &buffers.body}) {
    buffer->clear();
    buffer->shrink_to_fit();
  }
}

void ReplyBufferShelf::take_back(ReplyBuffers& buffers) {
  if (shelved_.empty()) return;
  buffers = std::move(shelved_.back());
  shelved_.pop_back();
}

}  // namespace pelkd
