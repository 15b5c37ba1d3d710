#include "pelkd/service/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "pelkd/core/log.hpp"
#include "pelkd/service/connection_limit.hpp"
#include "pelkd/service/handler_memory.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/reading.hpp"

namespace pelkd {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Reads take what the socket has, in steps between these sizes (bytes).
constexpr std::size_t kSmallestRead = 512;
constexpr std::size_t kLargestRead = 16384;
// A connection waiting for its next request keeps a read buffer up to this size
// (bytes); a larger one, grown for an unusual request, is given back.
constexpr std::size_t kIdleReadBufferBytes = 4096;
// Reply buffers an io thread keeps for its connections (pairs), and the largest
// buffer it keeps (bytes): enough for every reply in progress at once under
// load, without holding memory for each idle connection.
constexpr std::size_t kShelvedReplyBuffers = 64;
constexpr std::size_t kLargestShelvedBytes = 16384;
// After a reply that ends the connection, what the client still sends is read
// and dropped for a while: closing with unread bytes would reset the connection
// and could destroy the reply before the client reads it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// Accepting pauses this long (steady clock) after making room, and longer when
// no connection was idle, so a listener at its cap never spins.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
constexpr auto kAcceptPauseNothingIdle = std::chrono::milliseconds(100);
// At the cap, about this share of the cap is closed at a time, at least one.
constexpr std::size_t kRoomShareDivisor = 8;
// A pressure episode ends after a quiet second, or after a minute of pressure.
constexpr auto kEpisodeQuiet = std::chrono::seconds(1);
constexpr auto kEpisodeLongest = std::chrono::seconds(60);

std::chrono::milliseconds as_duration(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

bool lacks_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// A connection that can be closed while it waits for a request.
class IdleConnection {
 public:
  // Called on the connection's own io thread, after it left its idle list.
  virtual void close_idle() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleConnections;
  IdleConnection* prev_ = nullptr;
  IdleConnection* next_ = nullptr;
  bool linked_ = false;
};

// The connections of one io thread that wait for a request, longest-idle first.
// Touched only by that thread, except count(), which any thread may read.
class IdleConnections {
 public:
  void add(IdleConnection* c) {
    if (c->linked_) return;
    c->prev_ = tail_;
    c->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = c;
    tail_ = c;
    c->linked_ = true;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  void remove(IdleConnection* c) {
    if (!c->linked_) return;
    (c->prev_ != nullptr ? c->prev_->next_ : head_) = c->next_;
    (c->next_ != nullptr ? c->next_->prev_ : tail_) = c->prev_;
    c->linked_ = false;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

  // Closes up to n connections, longest-idle first; returns how many it closed.
  std::size_t close_oldest(std::size_t n) {
    std::size_t closed = 0;
    for (; closed < n && head_ != nullptr; ++closed) {
      IdleConnection* oldest = head_;
      remove(oldest);
      oldest->close_idle();
    }
    return closed;
  }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  IdleConnection* head_ = nullptr;
  IdleConnection* tail_ = nullptr;
  std::atomic<std::size_t> count_{0};
};

// The reply buffers lent by the connections of one io thread while they wait for
// a request. A connection takes a pair back when a request arrives, so replies
// are formed without allocating once the shelf holds as many pairs as replies
// are in progress at once. Touched only by that thread.
class ReplyBufferShelf {
 public:
  ReplyBufferShelf() { shelved_.reserve(kShelvedReplyBuffers); }

  // Takes the buffers of a connection that goes idle.
  void lend(ReplyBuffers& buffers) {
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

  // Gives a connection without buffers (new, or back from idle) a shelved pair,
  // when there is one.
  void take_back(ReplyBuffers& buffers) {
    if (shelved_.empty()) return;
    buffers = std::move(shelved_.back());
    shelved_.pop_back();
  }

 private:
  static inline const std::size_t kEmptyCapacity = std::string().capacity();
  std::vector<ReplyBuffers> shelved_;
};

// One io thread: its event loop, its idle connections and their reply buffers.
struct IoSlot {
  IdleConnections idle;  // declared first: the sessions the context destroys still unlink from it
  ReplyBufferShelf reply_buffers;
  net::io_context context{1};
};

// What the sessions share with the listener.
struct ServerShared {
  std::vector<Route> routes;
  ServerLimits limits;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> idle_closed{0};  // since start; an episode reports its share
};

class Session : public std::enable_shared_from_this<Session>, private ReplyWriter, private IdleConnection {
 public:
  Session(tcp::socket&& socket, ServerShared& server, IoSlot& slot)
      : stream_(std::move(socket)), server_(server), slot_(slot), connection_(server.routes, server.limits) {}

  ~Session() {
    slot_.idle.remove(this);
    server_.open_connections.fetch_sub(1);
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->proceed(); });
  }

  // The memory of the one operation in flight; see OwnedHandler.
  HandlerMemory& handler_memory() { return handler_memory_; }

 private:
  // A reply held back by its handler; it keeps the session alive until sent.
  class HeldReply : public DeferredReply {
   public:
    explicit HeldReply(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::string& body() override { return session_->connection_.body(); }
    void send() override {
      // The session's stream belongs to its io thread: the write starts there.
      net::post(session_->stream_.get_executor(), [session = session_] { session->write(); });
    }
    void send_rendered(std::function<void(std::string& body)> render) override {
      net::post(session_->stream_.get_executor(), [session = session_, render = std::move(render)] {
        try {
          render(session->connection_.body());
        } catch (...) {
          session->connection_.fail_reply();
        }
        session->write();
      });
    }

   private:
    std::shared_ptr<Session> session_;
  };

  std::string& body() override { return connection_.body(); }
  void set_content_type(const char* media_type) override { connection_.set_content_type(media_type); }
  std::shared_ptr<DeferredReply> defer() override {
    deferred_ = true;
    return std::make_shared<HeldReply>(shared_from_this());
  }

  void close_idle() override { stream_.close(); }

  OwnedHandler<Session> handler(OwnedHandler<Session>::Member member) { return {shared_from_this(), member}; }

  // Takes the connection one step further with the bytes already read.
  void proceed() {
    // Parsing may already form a reply (a refusal).
    if (!has_reply_buffers_) {
      slot_.reply_buffers.take_back(connection_.reply_buffers());
      has_reply_buffers_ = true;
    }
    switch (connection_.parse(buffer_)) {
      case HttpConnection::Parsed::need_more:
        read();
        return;
      case HttpConnection::Parsed::send_continue:
        stream_.expires_after(as_duration(server_.limits.write_timeout_sec));
        net::async_write(stream_, HttpConnection::continue_reply(),
                         handler(&Session::on_continue_written));
        return;
      case HttpConnection::Parsed::request:
        answer();
        return;
      case HttpConnection::Parsed::refused:
        write();
        return;
    }
  }

  void read() {
    // Waiting for the first byte of a request is being idle: under descriptor
    // pressure, such connections are closed first, and meanwhile they hold no
    // reply buffers and at most a small read buffer.
    if (buffer_.size() == 0 && connection_.between_requests()) {
      slot_.idle.add(this);
      if (has_reply_buffers_) {
        slot_.reply_buffers.lend(connection_.reply_buffers());
        has_reply_buffers_ = false;
      }
      if (buffer_.capacity() > kIdleReadBufferBytes) buffer_.shrink_to_fit();
    }
    std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kSmallestRead, kLargestRead);
    stream_.expires_after(as_duration(server_.limits.read_timeout_sec));
    stream_.async_read_some(buffer_.prepare(room), handler(&Session::on_read));
  }

  void on_read(beast::error_code ec, std::size_t bytes) {
    slot_.idle.remove(this);
    // Closed by the client, timed out or closed to make room: the connection
    // simply ends, without a reply or a log line.
    if (ec) return;
    buffer_.commit(bytes);
    proceed();
  }

  void on_continue_written(beast::error_code ec, std::size_t) {
    if (!ec) proceed();
  }

  void answer() {
    Handler handler = connection_.answer();
    if (handler != nullptr) {
      deferred_ = false;
      try {
        handler(*this);
      } catch (...) {
        // The handler's lock guards have already released _lock; no detail reaches the client.
        deferred_ = false;
        connection_.fail_reply();
      }
      if (deferred_) return;  // the held reply's send() starts the write
    }
    write();
  }

  void write() {
    connection_.finish_reply();
    stream_.expires_after(as_duration(server_.limits.write_timeout_sec));
    net::async_write(stream_, connection_.reply_bytes(), handler(&Session::on_write));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!connection_.keep_alive()) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) linger();
      return;
    }
    connection_.next_request();
    proceed();
  }

  // Reads and drops what the client still sends, until it closes, goes quiet or
  // has sent too much; the session then ends and the socket closes.
  void linger() {
    stream_.expires_after(kLingerTimeout);
    stream_.async_read_some(buffer_.prepare(kLargestRead), handler(&Session::on_linger));
  }

  void on_linger(beast::error_code ec, std::size_t bytes) {
    lingered_bytes_ += bytes;
    if (!ec && lingered_bytes_ < kLingerBytes) linger();
  }

  HandlerMemory handler_memory_;  // declared first: the stream's operations may still use it when it closes
  beast::tcp_stream stream_;
  ServerShared& server_;
  IoSlot& slot_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed; reused across requests
  HttpConnection connection_;
  bool deferred_ = false;  // the handler holds the reply back; its handle starts the write
  // False until the first request and while waiting for a request: the io
  // thread's shelf holds the buffers meanwhile.
  bool has_reply_buffers_ = false;
  std::size_t lingered_bytes_ = 0;
};

// One episode of descriptor pressure, from the first time the listener had to
// make room until a quiet second; logged once, when it ends, with its counts.
// Touched only by the accepting thread.
class PressureEpisode {
 public:
  PressureEpisode(net::io_context& context, const ServerShared& server) : timer_(context), server_(server) {}

  void note(bool accept_failed, std::size_t connection_cap) {
    SteadyClock::time_point now = SteadyClock::now();
    if (!active_) {
      active_ = true;
      started_ = now;
      idle_closed_at_start_ = server_.idle_closed.load();
      open_peak_ = 0;
      accepts_failed_ = 0;
      pauses_ = 0;
      connection_cap_ = connection_cap;
      wait_for_end(kEpisodeQuiet);
    }
    last_pressure_ = now;
    open_peak_ = std::max(open_peak_, server_.open_connections.load());
    accepts_failed_ += accept_failed ? 1 : 0;
    ++pauses_;
  }

 private:
  void wait_for_end(SteadyClock::duration delay) {
    timer_.expires_after(delay);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      SteadyClock::time_point now = SteadyClock::now();
      SteadyClock::time_point quiet_end = last_pressure_ + kEpisodeQuiet;
      if (now < quiet_end && now - started_ < kEpisodeLongest) {
        wait_for_end(quiet_end - now);
        return;
      }
      active_ = false;
      double duration_sec = std::chrono::duration<double>(last_pressure_ - started_).count();
      json_log("connection_pressure", "WARN",
               {{"connection_limit", connection_cap_},
                {"open_connections_peak", open_peak_},
                {"idle_closed", server_.idle_closed.load() - idle_closed_at_start_},
                {"accepts_failed", accepts_failed_},
                {"accept_pauses", pauses_},
                {"duration_sec", std::round(duration_sec * 1000.0) / 1000.0}});
    });
  }

  net::steady_timer timer_;
  const ServerShared& server_;
  bool active_ = false;
  SteadyClock::time_point started_;        // monotonic: the episode's first pressure
  SteadyClock::time_point last_pressure_;  // monotonic: its latest
  std::size_t idle_closed_at_start_ = 0;
  std::size_t open_peak_ = 0;
  std::size_t accepts_failed_ = 0;  // accepts that failed for lack of descriptors or memory
  std::size_t pauses_ = 0;
  std::size_t connection_cap_ = 0;
};

}  // namespace

// One io_context per thread, each run by exactly one thread: a session lives on
// one context for its whole life, so it needs no strand and the contexts need no
// internal locking. Accepted connections are dealt round-robin; the acceptor and
// its pressure bookkeeping live on the first context.
struct HttpServer::Impl {
  Impl(std::vector<Route> r, ServerLimits l)
      : shared{std::move(r), l}, threads_prepared(std::max<std::ptrdiff_t>(1, l.io_threads)) {
    for (int i = 0; i < std::max(1, l.io_threads); ++i) {
      slots.push_back(std::make_unique<IoSlot>());
      guards.push_back(net::make_work_guard(slots.back()->context));
    }
    net::io_context& first = slots.front()->context;
    acceptor.emplace(first);
    accept_pause.emplace(first);
    episode.emplace(first, shared);
  }

  void accept() {
    if (!acceptor->is_open()) return;
    if (shared.open_connections.load() >= connection_cap) {
      // At the cap: nothing happens until a client is actually waiting.
      acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (!ec) make_room(false);
      });
      return;
    }
    IoSlot& slot = *slots[next_slot++ % slots.size()];
    acceptor->async_accept(slot.context, [this, &slot](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        shared.open_connections.fetch_add(1);
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), shared, slot)->start();
      } else if (lacks_descriptors(ec)) {
        // The client stays in the backlog: accepting again at once would spin.
        make_room(true);
        return;
      } else if (ec == net::error::operation_aborted) {
        return;
      }
      accept();
    });
  }

  // Closes the longest-idle connections of every io thread, then accepts again
  // after a pause.
  void make_room(bool accept_failed) {
    episode->note(accept_failed, connection_cap);
    std::size_t idle = 0;
    for (const auto& slot : slots) idle += slot->idle.count();
    std::size_t wanted = std::max<std::size_t>(1, connection_cap / kRoomShareDivisor);
    std::size_t per_slot = (wanted + slots.size() - 1) / slots.size();
    for (const auto& slot : slots) {
      IdleConnections& slot_idle = slot->idle;
      net::post(slot->context, [this, &slot_idle, per_slot] { shared.idle_closed += slot_idle.close_oldest(per_slot); });
    }
    accept_pause->expires_after(idle > 0 ? kAcceptPause : kAcceptPauseNothingIdle);
    accept_pause->async_wait([this](beast::error_code ec) {
      if (!ec) accept();
    });
  }

  ServerShared shared;  // declared first: sessions use it until the contexts are gone
  std::vector<std::unique_ptr<IoSlot>> slots;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_pause;
  std::optional<PressureEpisode> episode;
  std::size_t connection_cap = 1;  // set by listen()
  std::size_t next_slot = 0;       // touched only by the accepting context's thread
  bool started = false;
  // Counts the io threads that have run the routes' prepare_thread. A member, not a
  // local of start(): a thread may still be inside count_down() when start() returns.
  std::latch threads_prepared;
  std::vector<std::thread> threads;  // the io threads other than the caller of run()
};

HttpServer::HttpServer(std::vector<Route> routes, ServerLimits limits) : impl_(new Impl(std::move(routes), limits)) {}

HttpServer::~HttpServer() {
  // Started but never run: the io threads are stopped before the contexts go.
  stop();
  for (auto& t : impl_->threads) t.join();
  delete impl_;
}

void HttpServer::listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  // A literal address is used as it is; a host name binds its first address.
  tcp::resolver resolver(impl_->slots.front()->context);
  auto resolved = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || resolved.empty()) throw std::runtime_error("cannot listen on " + host + ": " + (ec ? ec.message() : "no address"));
  tcp::endpoint endpoint = resolved.begin()->endpoint();
  auto& acceptor = *impl_->acceptor;
  auto check = [&](const char* step) {
    if (ec) throw std::runtime_error(std::string("cannot ") + step + " " + host + ":" + std::to_string(port) + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  check("open a socket for");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  check("set options on");
  acceptor.bind(endpoint, ec);
  check("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  check("listen on");
  impl_->connection_cap = connection_cap(impl_->shared.limits.max_connections, descriptor_limit());
}

unsigned short HttpServer::port() const { return impl_->acceptor->local_endpoint().port(); }

void HttpServer::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->accept();
  const std::vector<Route>& routes = impl_->shared.routes;
  auto prepare_thread = [&routes] {
    for (const Route& route : routes) {
      if (route.prepare_thread != nullptr) route.prepare_thread();
    }
  };
  for (std::size_t i = 1; i < impl_->slots.size(); ++i) {
    impl_->threads.emplace_back([context = &impl_->slots[i]->context, prepare_thread, &prepared = impl_->threads_prepared] {
      prepare_thread();
      prepared.count_down();
      context->run();
    });
  }
  // The caller serves the first context in run().
  prepare_thread();
  impl_->threads_prepared.arrive_and_wait();
}

void HttpServer::run() {
  start();
  impl_->slots.front()->context.run();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void HttpServer::stop() {
  for (auto& slot : impl_->slots) slot->context.stop();
}

std::vector<Route> daemon_routes() {
  return {{"/metrics", &metrics, /*changes_state=*/false, &prepare_reader_thread},
          {"/contract", &contract, /*changes_state=*/true},
          {"/health", &health, /*changes_state=*/false, &prepare_operator_thread},
          {"/now", &now, /*changes_state=*/false, &prepare_now_thread},
          {"/status", &status, /*changes_state=*/false, &prepare_operator_thread}};
}

}  // namespace pelkd
