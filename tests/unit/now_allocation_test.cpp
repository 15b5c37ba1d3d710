// Counts the heap allocations of a warm /now request. The global allocation
// functions of this test program count while a thread has counting switched on.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/service/now.hpp"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* counted_allocation(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pelkd {
namespace {

// A reply buffer kept from one request to the next, as a connection keeps it.
class ReusedBuffer : public ReplyWriter {
 public:
  std::string& body() override { return body_; }
  void set_content_type(const char*) override {}
  std::shared_ptr<DeferredReply> defer() override { return nullptr; }
  std::string body_;
};

class NowAllocationTest : public testing::DaemonTest {};

TEST_F(NowAllocationTest, WarmRequestAllocatesNothing) {
  _state.cache = Json::parse(R"({"pelk_time":"2025-12-31T23:59:47.000000Z","source":"pelk-api",
                                 "extra":{"b":[1,2],"a":"\u00e9"},"confidence":0.3})");
  _state.last_ok = "2025-12-31T23:59:47.500000+00:00";
  _state.anchor_pelk_epoch = testing::kT + 10.0;
  _state.anchor_utc_epoch = testing::kT;
  _state.anchor_mono = 990.0;
  ReusedBuffer reply;
  now(reply);  // warms the rendered sample, the thread's record and the buffer
  for (int i = 0; i < 3; ++i) {
    set_mono(1000.0 + i);
    reply.body_.clear();
    counting = true;
    now(reply);
    counting = false;
    EXPECT_EQ(allocations, 0) << "request " << i << ": " << reply.body_;
    allocations = 0;
  }
  EXPECT_NE(reply.body_.find("\"source\":\"pelk-api|daemon_live\""), std::string::npos) << reply.body_;
}

}  // namespace
}  // namespace pelkd
