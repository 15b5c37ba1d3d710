#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/service/http_server.hpp"
#include "pelkd/service/now.hpp"

// Every allocation of this test program is counted while allocations_counted is
// set, whichever thread makes it: the server's io thread serves the requests.
namespace {
// Atomics with constant initial values are ready before the constructors of static objects run,
// and those may already call operator new below.
std::atomic<bool> allocations_counted{false};
std::atomic<long> allocations{0};
}  // namespace

// GCC takes these free() calls for a mismatch once it inlines them into callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// malloc(0) may return null, which would pass for exhausted memory here, so an empty request asks
// for one byte. Relaxed order is enough, as the flag and the count guard no other data.
void* operator new(std::size_t size) {
  if (allocations_counted.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The standard library's temporary buffers use the no-throw forms: they must come
// from the same allocator as the deletes below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Goes through the throwing form to share its counting. The exception has to become null here,
  // since one leaving a noexcept function ends the program.
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// This and the forms below end in free, the match for malloc above. The compiler chooses between
// sized and unsized delete, so both are replaced.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pelkd {
namespace {

// 12 bytes with the newline, the Content-Length expected below.
void tiny(ReplyWriter& reply) { reply.body() += "{\"ok\":true}\n"; }

// A reply held by the test until it finishes and sends it from its own thread.
std::mutex held_lock;
std::shared_ptr<DeferredReply> held_reply;
// Runs on the server's io thread while the test polls held_reply from its own, hence the lock. It
// writes the first 7 bytes of the body and leaves the rest to the holder.
void hold(ReplyWriter& reply) {
  reply.body() += "{\"seq\":";
  std::lock_guard<std::mutex> guard(held_lock);
  held_reply = reply.defer();
}

// A server on a loopback port, served by a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(ServerLimits limits)
      : server_({{"/tiny", &tiny}, {"/hold", &hold, /*changes_state=*/true}}, limits) {
    // Listening before the thread starts means that the port is known and clients can connect once
    // the constructor returns. Port 0 lets the system pick a free one.
    server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.run(); });
  }
  ~RunningServer() {
    // The thread is inside run(), so it has to be stopped before the join, and joined before
    // server_ goes away. This also happens when an ASSERT leaves a test early.
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

ServerLimits one_thread(std::size_t max_connections = 0) {
  ServerLimits limits;
  limits.io_threads = 1;
  limits.max_connections = max_connections;
  return limits;
}

// The caller owns the descriptor and closes it. A failed socket() ends in -1 too, because connect
// then fails.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this the kernel may hold back a short send until the one before it is acknowledged,
  // which would blur the timings.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A fatal ASSERT needs a void function. On failure it leaves just this function, and the calling
// test goes on.
void send_text(int fd, const char* text) { ASSERT_EQ(::send(fd, text, std::strlen(text), 0), static_cast<ssize_t>(std::strlen(text))); }

// Reads until `bytes` have come or nothing comes for timeout_ms; returns the count read,
// or -1 once the peer has closed without any byte.
ssize_t receive(int fd, char* buffer, std::size_t bytes, int timeout_ms = 2000) {
  std::size_t got = 0;
  while (got < bytes) {
    pollfd ready{fd, POLLIN, 0};
    // The wait starts anew with each piece, so timeout_ms bounds a silence and not the whole call.
    // Silence before the first byte gives 0, which tells an open connection from a closed one.
    if (::poll(&ready, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buffer + got, bytes - got, 0);
    if (n <= 0) return got == 0 ? -1 : static_cast<ssize_t>(got);
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether the server closed the connection: the next read finds its end.
bool closed_by_server(int fd) {
  char byte;
  pollfd ready{fd, POLLIN, 0};
  // Unread reply bytes make recv return 1 and a reset makes it return -1; both give false.
  return ::poll(&ready, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

// A connection that has asked /hold, and the reply its handler holds (null
// when none came within 2 s).
struct HeldExchange {
  int fd;
  std::shared_ptr<DeferredReply> reply;
};
HeldExchange ask_held_reply(unsigned short port) {
  HeldExchange held{connect_to(port), nullptr};
  const char* request = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
  if (held.fd < 0 || ::send(held.fd, request, std::strlen(request), 0) <= 0) return held;
  for (int i = 0; i < 200 && !held.reply; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> guard(held_lock);
    held.reply = std::move(held_reply);
  }
  return held;
}

class HttpServerTest : public testing::DaemonTest {};

TEST_F(HttpServerTest, KeepAliveRequestsAllocateNothingOnceWarm) {
  RunningServer server(one_thread());
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const char* request = "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string expected = "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n";
  char reply[256];
  // The client's own allocations would be counted as well, so the reply goes into a fixed array.
  auto exchange = [&] {
    send_text(fd, request);
    return receive(fd, reply, expected.size());
  };
  // Lets buffers that grow on first use reach their size before counting starts.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(exchange(), static_cast<ssize_t>(expected.size()));
  constexpr int kCounted = 500;
  allocations = 0;
  allocations_counted = true;
  // Just sums the sizes while counting, as building a string to compare would allocate. 500
  // replies of 120 bytes make 60000; a short or failed exchange lowers the total.
  ssize_t total = 0;
  for (int i = 0; i < kCounted; ++i) total += exchange();
  allocations_counted = false;
  EXPECT_EQ(total, static_cast<ssize_t>(expected.size()) * kCounted);
  EXPECT_EQ(std::string(reply, expected.size()), expected);
  EXPECT_EQ(allocations.load(), 0) << "allocations in " << kCounted << " requests";
  ::close(fd);
}

TEST_F(HttpServerTest, HeldReplyIsSentWhenItsHolderSendsIt) {
  RunningServer server(one_thread());
  auto [fd, reply] = ask_held_reply(server.port());
  ASSERT_TRUE(reply);
  char buffer[256];
  EXPECT_EQ(receive(fd, buffer, sizeof buffer, 100), 0) << "nothing is sent while the reply is held";
  std::thread([held = std::move(reply)] {
    held->body() += "7}\n";
    held->send();
  }).join();
  const std::string expected = "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"seq\":7}\n";
  ASSERT_EQ(receive(fd, buffer, expected.size()), static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(std::string(buffer, expected.size()), expected);
  ::close(fd);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAllAnsweredThroughAFullSocket) {
  // Far more requests at once than one readiness report serves, to a client that
  // reads nothing at first through a small window: the replies fill the socket
  // and wait for room, and the requests behind them wait in the socket.
  constexpr int kRequests = 4000;
  RunningServer server(one_thread());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n";
  std::thread sender([&] { ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string one_reply = "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n";
  std::string replies(one_reply.size() * kRequests, '\0');
  ssize_t got = receive(fd, replies.data(), replies.size());
  sender.join();
  ASSERT_EQ(got, static_cast<ssize_t>(replies.size()));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(replies.compare(one_reply.size() * i, one_reply.size(), one_reply), 0) << "reply " << i;
  }
  ::close(fd);
}

TEST_F(HttpServerTest, AClientThatEndsItsSideAfterItsRequestIsAnsweredAndClosedAtOnce) {
  RunningServer server(one_thread());
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  char reply[12];
  ASSERT_EQ(receive(fd, reply, sizeof reply), 12);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");
  char rest[256];
  receive(fd, rest, sizeof rest, 200);  // the rest of the reply
  EXPECT_TRUE(closed_by_server(fd)) << "closed before its idle deadline";
  ::close(fd);
}

TEST_F(HttpServerTest, AHeldReplyWhoseClientHasGoneIsDroppedAndTheServerServesOn) {
  struct Case {
    const char* name;
    bool sent;  // the holder sends the reply, else drops the handle unsent
  };
  for (const Case& c : std::vector<Case>{{"sent after the client left", true}, {"dropped unsent", false}}) {
    RunningServer server(one_thread());
    auto [fd, reply] = ask_held_reply(server.port());
    ASSERT_TRUE(reply) << c.name;
    linger reset{1, 0};  // the close resets the connection
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    std::thread([held = std::move(reply), sent = c.sent]() mutable {
      held->body() += "7}\n";
      if (sent) held->send();
      held.reset();
    }).join();
    int next = connect_to(server.port());
    send_text(next, "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n");
    char buffer[12];
    ASSERT_EQ(receive(next, buffer, sizeof buffer), 12) << c.name;
    EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200") << c.name;
    ::close(next);
  }
}

TEST_F(HttpServerTest, AHeldReplyDroppedUnsentEndsItsConnection) {
  RunningServer server(one_thread());
  auto [fd, reply] = ask_held_reply(server.port());
  ASSERT_TRUE(reply);
  std::thread([held = std::move(reply)]() mutable { held.reset(); }).join();
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionsMakeRoomAndTheEpisodeIsLoggedOnce) {
  RunningServer server(one_thread(3));
  // One connection in the middle of a request, then two idle ones, oldest first.
  int busy = connect_to(server.port());
  // Without the blank line the head is unfinished, so this connection is in a request. It is also
  // the oldest: if age alone decided, it would be the one closed.
  send_text(busy, "GET /tiny HTTP/1.1\r\n");
  // The pauses let the server take in one connection before the next comes, which fixes their
  // order of age.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int oldest_idle = connect_to(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int newer_idle = connect_to(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int client = connect_to(server.port());
  auto asked = std::chrono::steady_clock::now();
  send_text(client, "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n");
  char reply[256];
  ASSERT_GT(receive(client, reply, 12, 1000), 0) << "the new client is answered";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");
  EXPECT_TRUE(closed_by_server(oldest_idle));

  // The request in progress was left alone and completes.
  send_text(busy, "Host: h\r\n\r\n");
  ASSERT_GT(receive(busy, reply, 12), 0);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");

  std::vector<Json> events;
  // Looks for the event for up to 4 seconds, as it may be logged some time after the closing.
  for (int i = 0; i < 40 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = logged("connection_pressure");
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["connection_limit"], 3);
  // Four clients connected, yet the peak is the cap: the newcomer takes the place of a closed
  // connection.
  EXPECT_EQ(events[0]["open_connections_peak"], 3);
  // A lower bound, since the test leaves open whether newer_idle was closed too.
  EXPECT_GE(events[0]["idle_closed"].get<int>(), 1);
  EXPECT_EQ(events[0]["accepts_failed"], 0);
  for (int fd : {busy, oldest_idle, newer_idle, client}) ::close(fd);
}

// How long after its first byte the server closed a connection that sends
// `opening`, then `drip` bytes of `filler` every 100 ms; -1 when it stayed open
// for 5 s.
double seconds_until_cut(unsigned short port, const char* opening, std::size_t drip, char filler) {
  int fd = connect_to(port);
  // A failed connect also gives -1, which falls below the earliest time a caller accepts.
  if (fd < 0) return -1;
  auto first_byte = std::chrono::steady_clock::now();
  ::send(fd, opening, std::strlen(opening), 0);
  const std::string piece(drip, filler);
  double cut_after = -1;
  while (std::chrono::steady_clock::now() - first_byte < std::chrono::seconds(5)) {
    pollfd ready{fd, POLLIN, 0};
    char byte;
    // The poll doubles as the pacing, waiting 100 ms unless something arrives. A byte from the
    // server is read and dropped, and the drip goes on.
    bool closed = ::poll(&ready, 1, 100) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    // MSG_NOSIGNAL because writing to a closed connection would otherwise raise SIGPIPE and end
    // the test program.
    if (closed || ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
      cut_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_byte).count();
      break;
    }
  }
  ::close(fd);
  return cut_after;
}

TEST_F(HttpServerTest, RequestsDrippedSlowerThanTheirDeadlinesAllowAreCut) {
  struct Case {
    const char* name;
    double head_timeout_sec, body_timeout_sec, body_min_bytes_per_sec;
    const char* opening;
    std::size_t drip;  // bytes every 100 ms
    double earliest_sec, latest_sec;
  };
  const char* body_opening = "POST /tiny HTTP/1.1\r\nHost: h\r\nContent-Length: 8000\r\n\r\n";
  // The first opening stops inside a field value, so the filler extends it and the head stays
  // unfinished. For the bodies, 50 bytes per 100 ms are 500 a second, above the minimum of 100,
  // which leaves the 0.5 s deadline to cut; 10 bytes are 100 a second against a minimum of 1000.
  // Even the faster drip sends about 2500 of the 8000 bytes in 5 s, so neither body completes.
  for (const Case& c : std::vector<Case>{
           {"a head, whatever its pace, by its deadline from its first byte", 0.5, 5, 1, "GET /tiny HTTP/1.1\r\nX: ", 1,
            0.45, 1.3},
           {"a body at more than the minimum rate, by the body deadline", 5, 0.5, 100, body_opening, 50, 0.45, 1.3},
           {"a body below the minimum rate, once behind it", 5, 5, 1000, body_opening, 10, 1.0, 1.9},
       }) {
    ServerLimits limits = one_thread();
    // Beyond all the accepted windows, so an idle timeout cannot pass for the cut under test.
    limits.idle_timeout_sec = 5;
    limits.head_timeout_sec = c.head_timeout_sec;
    limits.body_timeout_sec = c.body_timeout_sec;
    limits.body_min_bytes_per_sec = c.body_min_bytes_per_sec;
    RunningServer server(limits);
    double cut_after = seconds_until_cut(server.port(), c.opening, c.drip, 'a');
    EXPECT_GE(cut_after, c.earliest_sec) << c.name;
    EXPECT_LE(cut_after, c.latest_sec) << c.name;
  }
}

TEST_F(HttpServerTest, AnIdleWaitIsNotCutByTheHeadDeadline) {
  ServerLimits limits = one_thread();
  limits.idle_timeout_sec = 5;
  limits.head_timeout_sec = 0.3;
  RunningServer server(limits);
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  // Twice the head deadline but far below the idle one: a deadline counted from the connect
  // instead of the first byte would have closed the connection by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  send_text(fd, "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n");
  char reply[12];
  ASSERT_EQ(receive(fd, reply, sizeof reply), 12);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");
  ::close(fd);
}

TEST_F(HttpServerTest, AtTheCapWithNothingIdleTheLongestInItsRequestMakesRoom) {
  RunningServer server(one_thread(3));
  // Three requests in progress, oldest first; none idle.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connect_to(server.port()));
    // No blank line, so the request stays in progress until the test sends the rest.
    send_text(slow.back(), "GET /tiny HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int client = connect_to(server.port());
  auto asked = std::chrono::steady_clock::now();
  send_text(client, "GET /tiny HTTP/1.1\r\nHost: h\r\n\r\n");
  char reply[12];
  ASSERT_EQ(receive(client, reply, sizeof reply, 1000), 12) << "the whole request is answered";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");
  EXPECT_TRUE(closed_by_server(slow[0]));
  // The newest request in progress was left alone and completes.
  send_text(slow[2], "Host: h\r\n\r\n");
  ASSERT_EQ(receive(slow[2], reply, sizeof reply), 12);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 200");

  std::vector<Json> events;
  for (int i = 0; i < 40 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = logged("connection_pressure");
  }
  ASSERT_EQ(events.size(), 1u);
  // One newcomer costs one connection, and it is counted as slow, not idle.
  EXPECT_EQ(events[0]["slow_closed"], 1);
  EXPECT_EQ(events[0]["idle_closed"], 0);
  for (int fd : slow) ::close(fd);
  ::close(client);
}

// The /now handler itself, called as a warm connection calls it (its body buffer
// kept from one request to the next): no allocation once the sample is rendered.
TEST_F(HttpServerTest, WarmNowHandlerAllocatesNothing) {
  // Hands out the same string for each request, as a kept connection would. Its defer() gives
  // null, so it suits just a handler that answers within the call.
  class ReusedBuffer : public ReplyWriter {
   public:
    std::string& body() override { return body_; }
    void set_content_type(const char*) override {}
    std::shared_ptr<DeferredReply> defer() override { return nullptr; }
    std::string body_;
  } reply;
  _state.sync.cache = Json::parse(R"({"pelk_time":"2025-12-31T23:59:47.000000Z","source":"pelk-api",
                                 "extra":{"b":[1,2],"a":"\u00e9"},"confidence":0.3})");
  _state.sync.last_ok = "2025-12-31T23:59:47.500000+00:00";
  _state.clock.anchor_pelk_epoch = testing::kT + 10.0;
  _state.clock.anchor_utc_epoch = testing::kT;
  _state.clock.anchor_mono = 990.0;
  // Has to follow the changes to _state, as it publishes them for the handler.
  testing::publish_test_state();
  now(reply);  // renders the sample and sizes the thread's record and the buffer
  for (int i = 0; i < 3; ++i) {
    // Moves the clock on by a second per request, from 10 to 12 s past anchor_mono, so the
    // requests do not share one instant.
    set_mono(1000.0 + i);
    reply.body_.clear();
    allocations = 0;
    allocations_counted = true;
    now(reply);
    allocations_counted = false;
    EXPECT_EQ(allocations.load(), 0) << "request " << i << ": " << reply.body_;
  }
  // Makes sure that a real sample was served, since an error reply might allocate nothing either.
  EXPECT_NE(reply.body_.find("\"source\":\"pelk-api|daemon_live\""), std::string::npos) << reply.body_;
}

}  // namespace
}  // namespace pelkd
