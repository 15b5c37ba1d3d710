// Memory for a connection's asynchronous operations. A session has one read or
// one write in flight at a time; its operation lives in a block the session owns,
// so that serving a request does not allocate once the connection is warm. A
// larger or second operation falls back to the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/beast/core/error.hpp>

namespace pelkd {

// Touched only by the thread that runs the owning connection.
class HandlerMemory {
 public:
  // Bytes of the block: the largest of the listener's read and write operations.
  static constexpr std::size_t kBlockBytes = 512;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t bytes) {
    if (!in_use_ && bytes <= kBlockBytes) {
      in_use_ = true;
      return block_;
    }
    return ::operator new(bytes);
  }

  void deallocate(void* pointer) {
    if (pointer == block_) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char block_[kBlockBytes];
  bool in_use_ = false;
};

// The allocator the operations of a handler below obtain their memory from.
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }
  template <typename U>
  bool operator!=(const HandlerAllocator<U>& other) const noexcept {
    return memory_ != other.memory_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

// A completion handler that calls a member of its owner, keeps the owner alive
// and takes its operation's memory from the owner's HandlerMemory (found through
// owner->handler_memory()).
template <typename Owner>
class OwnedHandler {
 public:
  using allocator_type = HandlerAllocator<char>;
  using Member = void (Owner::*)(boost::beast::error_code, std::size_t);

  OwnedHandler(std::shared_ptr<Owner> owner, Member member) : owner_(std::move(owner)), member_(member) {}

  void operator()(boost::beast::error_code ec, std::size_t bytes) { ((*owner_).*member_)(ec, bytes); }
  // A wait for readiness: no bytes moved.
  void operator()(boost::beast::error_code ec) { ((*owner_).*member_)(ec, 0); }
  allocator_type get_allocator() const noexcept { return allocator_type(owner_->handler_memory()); }

 private:
  std::shared_ptr<Owner> owner_;
  Member member_;
};

}  // namespace pelkd
