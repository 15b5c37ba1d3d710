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
// The largest read buffer it keeps (bytes); one grown for an unusual request is freed.
constexpr std::size_t kLargestShelvedReadBytes = 4096;

const std::size_t kEmptyCapacity = std::string().capacity();

}  // namespace

ReplyBufferShelf::ReplyBufferShelf() {
  shelved_.reserve(kShelvedReplyBuffers);
  shelved_reads_.reserve(kShelvedReplyBuffers);
}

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

void ReplyBufferShelf::lend(boost::beast::flat_buffer& buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  if (shelved_reads_.size() < kShelvedReplyBuffers && buffer.capacity() <= kLargestShelvedReadBytes) {
    shelved_reads_.push_back(std::move(buffer));
  } else {
    buffer.shrink_to_fit();
  }
}

void ReplyBufferShelf::take_back(boost::beast::flat_buffer& buffer) {
  if (shelved_reads_.empty()) return;
  buffer = std::move(shelved_reads_.back());
  shelved_reads_.pop_back();
}

}  // namespace pelkd
