#include "pelkd/service/http_session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace pelkd {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Reads take what the socket has, in steps between these sizes (bytes).
constexpr std::size_t kSmallestRead = 512;
constexpr std::size_t kLargestRead = 16384;
// After a reply that ends the connection, what the client still sends is read
// and dropped for a while: closing with unread bytes would reset the connection
// and could destroy the reply before the client reads it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;

std::chrono::milliseconds as_duration(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

// A reply held back by its handler; it keeps the session alive until sent.
class HttpSession::HeldReply : public DeferredReply {
 public:
  explicit HeldReply(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}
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
  std::shared_ptr<HttpSession> session_;
};

HttpSession::HttpSession(tcp::socket&& socket, ServerShared& server, IoSlot& slot)
    : stream_(std::move(socket)),
      server_(server),
      slot_(slot),
      connection_(server.routes, server.limits),
      deadlines_(server.limits) {}

HttpSession::~HttpSession() {
  ConnectionList::leave(this);
  server_.open_connections.fetch_sub(1);
}

void HttpSession::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->proceed(); });
}

std::shared_ptr<DeferredReply> HttpSession::defer() {
  deferred_ = true;
  return std::make_shared<HeldReply>(shared_from_this());
}

// Takes the connection one step further with the bytes already read.
void HttpSession::proceed() {
  // Parsing may already form a reply (a refusal).
  take_buffers_back();
  switch (connection_.parse(buffer_)) {
    case HttpConnection::Parsed::need_more:
      read();
      return;
    case HttpConnection::Parsed::send_continue:
      slot_.receiving.add(this);  // the body is still to come
      stream_.expires_after(as_duration(server_.limits.write_timeout_sec));
      net::async_write(stream_, HttpConnection::continue_reply(), handler(&HttpSession::on_continue_written));
      return;
    case HttpConnection::Parsed::request:
      request_received();
      answer();
      return;
    case HttpConnection::Parsed::refused:
      request_received();
      write();
      return;
  }
}

void HttpSession::read() {
  using Wait = RequestDeadlines::Wait;
  if (buffer_.size() == 0 && connection_.between_requests()) {
    wait_as_idle();
    return;
  }
  // Joins the list at the request's first byte and keeps its place until the
  // request is complete: the longest in its request is shed first.
  slot_.receiving.add(this);
  Wait wait = connection_.head_complete() ? Wait::body : Wait::head;
  stream_.expires_at(deadlines_.read_deadline(wait, RequestDeadlines::SteadyClock::now()));
  std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kSmallestRead, kLargestRead);
  stream_.async_read_some(buffer_.prepare(room), handler(&HttpSession::on_read));
}

// Waiting for the first byte of a request is being idle: at the cap, such
// connections are closed first, and meanwhile they hold no reply buffers, no read
// buffer and no timer of their own (the io thread's IdleCloser ends the wait).
void HttpSession::wait_as_idle() {
  SteadyTime deadline = deadlines_.read_deadline(RequestDeadlines::Wait::request, SteadyTime::clock::now());
  slot_.idle.add(this, deadline);
  slot_.idle_closer.watch(deadline);
  // The reactor reports only bytes that come after the wait starts.
  char byte;
  if (::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || errno != EAGAIN) {
    read_ready();
    return;
  }
  if (has_reply_buffers_) {
    slot_.reply_buffers.lend(connection_.reply_buffers());
    slot_.reply_buffers.lend(buffer_);
    has_reply_buffers_ = false;
  }
  stream_.socket().async_wait(tcp::socket::wait_read, handler(&HttpSession::on_readable));
}

void HttpSession::on_readable(beast::error_code ec, std::size_t) {
  if (!ec) read_ready();  // else closed: past its deadline, shed to make room, or the server stops
}

// Reads the bytes an idle connection has received. The read takes them at once
// and completes after what is queued, so the last write's timer has given back
// its memory before the reply to them starts the next; it needs no timer of its
// own, and the IdleCloser still ends it should the bytes be gone.
void HttpSession::read_ready() {
  take_buffers_back();
  std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kSmallestRead, kLargestRead);
  stream_.socket().async_read_some(buffer_.prepare(room), handler(&HttpSession::on_read));
}

// The buffers lent to the io thread's shelf while idle (the read buffer is then
// empty), for a request that has come.
void HttpSession::take_buffers_back() {
  if (has_reply_buffers_) return;
  slot_.reply_buffers.take_back(connection_.reply_buffers());
  slot_.reply_buffers.take_back(buffer_);
  has_reply_buffers_ = true;
}

// The request is complete (or refused): the connection is busy answering until
// it waits for the next one.
void HttpSession::request_received() {
  ConnectionList::leave(this);
  deadlines_.request_done();
}

void HttpSession::on_read(beast::error_code ec, std::size_t bytes) {
  // Closed by the client, past its deadline or shed to make room: the connection
  // simply ends, without a reply or a log line.
  if (ec) return;
  deadlines_.received(bytes);
  buffer_.commit(bytes);
  proceed();
}

void HttpSession::on_continue_written(beast::error_code ec, std::size_t) {
  if (!ec) proceed();
}

void HttpSession::answer() {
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

void HttpSession::write() {
  connection_.finish_reply();
  stream_.expires_after(as_duration(server_.limits.write_timeout_sec));
  net::async_write(stream_, connection_.reply_bytes(), handler(&HttpSession::on_write));
}

void HttpSession::on_write(beast::error_code ec, std::size_t) {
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
void HttpSession::linger() {
  stream_.expires_after(kLingerTimeout);
  stream_.async_read_some(buffer_.prepare(kLargestRead), handler(&HttpSession::on_linger));
}

void HttpSession::on_linger(beast::error_code ec, std::size_t bytes) {
  lingered_bytes_ += bytes;
  if (!ec && lingered_bytes_ < kLingerBytes) linger();
}

}  // namespace pelkd
