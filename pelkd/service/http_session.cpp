#include "pelkd/service/http_session.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

namespace pelkd {

namespace net = boost::asio;

namespace {

// Reads take what the socket has, in steps between these sizes (bytes).
constexpr std::size_t kSmallestRead = 512;
constexpr std::size_t kLargestRead = 16384;
// After a reply that ends the connection, what the client still sends is read
// and dropped for a while: closing with unread bytes would reset the connection
// and could destroy the reply before the client reads it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// Parses, answers and reads of one readiness report: a client that pipelines
// without pause is served in turns with the others (steps).
constexpr int kStepsPerReport = 64;

constexpr std::uint32_t kInputReported = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kEndReported = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kOutputReported = EPOLLOUT | EPOLLHUP | EPOLLERR;

SteadyTime::duration as_duration(double seconds) {
  return std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds));
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// A reply held back by its handler. The session waits for it and is never shed
// meanwhile, so the session is there when the handle's post runs on its io
// thread; a handle dropped unsent ends the connection.
class HttpSession::HeldReply : public DeferredReply {
 public:
  explicit HeldReply(HttpSession& session) : session_(session) {}
  ~HeldReply() override {
    if (!sent_) session_.slot_.loop.post([session = &session_] { delete session; });
  }
  std::string& body() override { return session_.connection_.body(); }
  void send() override {
    sent_ = true;
    session_.slot_.loop.post([session = &session_] { session->send_held_reply(); });
  }
  void send_rendered(std::function<void(std::string& body)> render) override {
    sent_ = true;
    session_.slot_.loop.post([session = &session_, render = std::move(render)] {
      try {
        render(session->connection_.body());
      } catch (...) {
        session->connection_.fail_reply();
      }
      session->send_held_reply();
    });
  }

 private:
  HttpSession& session_;
  bool sent_ = false;
};

void HttpSession::open(int fd, ServerShared& server, IoSlot& slot) {
  auto* session = new HttpSession(fd, server, slot);
  // Bytes already there are reported once the descriptor is watched.
  if (!slot.poller.add(fd, session)) {
    delete session;
    return;
  }
  session->become_idle();
}

HttpSession::HttpSession(int fd, ServerShared& server, IoSlot& slot)
    : fd_(fd), server_(server), slot_(slot), connection_(server.routes, server.limits), deadlines_(server.limits) {}

HttpSession::~HttpSession() {
  ConnectionList::leave(this);
  ::close(fd_);
  server_.open_connections.fetch_sub(1);
}

std::shared_ptr<DeferredReply> HttpSession::defer() {
  deferred_ = true;
  return std::make_shared<HeldReply>(*this);
}

void HttpSession::on_events(std::uint32_t events) {
  if ((events & kInputReported) != 0) readable_ = true;
  if ((events & kEndReported) != 0) ended_by_peer_ = true;
  switch (step_) {
    case Step::reading:
      if (readable_) proceed();
      return;
    case Step::writing:
      if ((events & kOutputReported) != 0) write_on();
      return;
    case Step::resuming:
      if ((events & kOutputReported) != 0) resume();
      return;
    case Step::lingering:
      if (readable_) drop_lingering_bytes();
      return;
    case Step::answering:
      return;  // the bytes wait until the reply is out
  }
}

// Takes the connection as far as the bytes at hand allow: parses, answers and
// reads until it has to wait for the client or a held reply.
void HttpSession::proceed() {
  for (int step = 0; step < kStepsPerReport; ++step) {
    // Parsing may already form a reply (a refusal).
    take_buffers_back();
    bool goes_on = false;
    switch (connection_.parse(buffer_)) {
      case HttpConnection::Parsed::need_more:
        goes_on = read_more();
        break;
      case HttpConnection::Parsed::send_continue:
        slot_.receiving.add(this);  // the body is still to come
        goes_on = write({HttpConnection::continue_reply(), net::const_buffer()}, true);
        break;
      case HttpConnection::Parsed::request:
        request_received();
        goes_on = answer();
        break;
      case HttpConnection::Parsed::refused:
        request_received();
        goes_on = write_reply();
        break;
    }
    if (!goes_on) return;
  }
  // The rest is served when the poller next reports the socket: asking for its
  // output makes it report at once, as a socket has room for output.
  step_ = Step::resuming;
  watches_output_ = slot_.poller.watch_output(fd_, this, true);
  if (!watches_output_) delete this;
}

void HttpSession::resume() {
  if (stop_watching_output()) proceed();
}

// False when the socket cannot be watched any longer (the session is gone).
bool HttpSession::stop_watching_output() {
  if (!watches_output_) return true;
  watches_output_ = false;
  if (slot_.poller.watch_output(fd_, this, false)) return true;
  delete this;
  return false;
}

// Reads what the request still needs; false when the session waits for it.
bool HttpSession::read_more() {
  using Wait = RequestDeadlines::Wait;
  step_ = Step::reading;
  if (buffer_.size() == 0 && connection_.between_requests()) {
    become_idle();
  } else {
    // Joins the list at the request's first byte and keeps its place until the
    // request is complete: the longest in its request is shed first.
    Wait wait = connection_.head_complete() ? Wait::body : Wait::head;
    wait_for_deadline(slot_.receiving, deadlines_.read_deadline(wait, SteadyTime::clock::now()));
  }
  if (readable_) return receive();
  lend_buffers_if_idle();
  return false;
}

// Waiting for the first byte of a request is being idle: at the cap, such
// connections are closed first, and meanwhile they hold no reply buffers and no
// read buffer. A session already idle keeps its place and its deadline.
void HttpSession::become_idle() {
  SteadyTime deadline = deadlines_.read_deadline(RequestDeadlines::Wait::request, SteadyTime::clock::now());
  slot_.idle.add(this, deadline);
  slot_.sweeper.watch(deadline);
}

// Joins list (or keeps its place there) and waits until deadline.
void HttpSession::wait_for_deadline(ConnectionList& list, SteadyTime deadline) {
  list.add(this);
  ConnectionList::set_deadline(this, deadline);
  slot_.sweeper.watch(deadline);
}

// One read of what the socket has; false when it had nothing (the session
// waits) or the client has gone (the session ends, without a reply or a log line).
bool HttpSession::receive() {
  take_buffers_back();
  std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kSmallestRead, kLargestRead);
  net::mutable_buffer space = buffer_.prepare(room);
  ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
  if (got > 0) {
    auto bytes = static_cast<std::size_t>(got);
    // A short read took all there was: the next bytes come with a new report,
    // but the client's end, already reported, is still to be read.
    if (bytes < space.size()) readable_ = ended_by_peer_;
    deadlines_.received(bytes);
    buffer_.commit(bytes);
    return true;
  }
  if (got < 0 && (would_block(errno) || errno == EINTR)) {
    readable_ = errno == EINTR;
    if (!readable_) lend_buffers_if_idle();
    return readable_;
  }
  delete this;
  return false;
}

// A session waiting for a request holds no buffers: the io thread's shelf
// keeps them for the requests in progress.
void HttpSession::lend_buffers_if_idle() {
  if (!has_reply_buffers_ || buffer_.size() != 0 || !connection_.between_requests()) return;
  slot_.reply_buffers.lend(connection_.reply_buffers());
  slot_.reply_buffers.lend(buffer_);
  has_reply_buffers_ = false;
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

bool HttpSession::answer() {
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
    if (deferred_) {
      step_ = Step::answering;  // the held reply's send() starts the write
      return false;
    }
  }
  return write_reply();
}

void HttpSession::send_held_reply() {
  if (write_reply()) proceed();
}

bool HttpSession::write_reply() {
  connection_.finish_reply();
  return write(connection_.reply_bytes(), false);
}

// Starts writing bytes; true once they are all written and the connection goes on.
bool HttpSession::write(std::array<net::const_buffer, 2> bytes, bool continues_request) {
  unwritten_ = bytes;
  write_continues_request_ = continues_request;
  switch (write_out()) {
    case Written::all:
      return write_finished();
    case Written::partly:
      // The rest goes when the socket has room, by the write timeout.
      step_ = Step::writing;
      watches_output_ = slot_.poller.watch_output(fd_, this, true);
      if (!watches_output_) {
        delete this;
        return false;
      }
      wait_for_deadline(continues_request ? slot_.receiving : slot_.writing,
                        SteadyTime::clock::now() + as_duration(server_.limits.write_timeout_sec));
      return false;
    case Written::closed:
      return false;
  }
  return false;
}

// Writes what the socket takes of the write in progress, in one call.
HttpSession::Written HttpSession::write_out() {
  iovec parts[2];
  msghdr message{};
  message.msg_iov = parts;
  for (const net::const_buffer& bytes : unwritten_) {
    if (bytes.size() == 0) continue;
    parts[message.msg_iovlen++] = {const_cast<void*>(bytes.data()), bytes.size()};
  }
  if (message.msg_iovlen == 0) return Written::all;
  ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (sent < 0) {
    if (would_block(errno) || errno == EINTR) return Written::partly;
    delete this;
    return Written::closed;
  }
  auto left = static_cast<std::size_t>(sent);
  for (net::const_buffer& bytes : unwritten_) {
    std::size_t taken = std::min(left, bytes.size());
    bytes += taken;
    left -= taken;
  }
  return unwritten_[0].size() + unwritten_[1].size() == 0 ? Written::all : Written::partly;
}

// The socket has room again for the write in progress.
void HttpSession::write_on() {
  if (write_out() == Written::all && write_finished()) proceed();
}

// A write is complete; true when the connection goes on to its next bytes.
bool HttpSession::write_finished() {
  if (!stop_watching_output()) return false;
  if (write_continues_request_) return true;  // the request's body is still to come
  ConnectionList::leave(this);
  if (!connection_.keep_alive()) {
    if (::shutdown(fd_, SHUT_WR) != 0) {
      delete this;
      return false;
    }
    linger();
    return false;
  }
  connection_.next_request();
  return true;
}

// Reads and drops what the client still sends, until it closes, goes quiet or
// has sent too much; the session then ends and the socket closes.
void HttpSession::linger() {
  step_ = Step::lingering;
  wait_for_deadline(slot_.writing, SteadyTime::clock::now() + kLingerTimeout);
  drop_lingering_bytes();
}

void HttpSession::drop_lingering_bytes() {
  char dropped[kLargestRead];
  // Ends by the byte limit at the latest: every round adds to lingered_bytes_.
  while (lingered_bytes_ < kLingerBytes) {
    ssize_t got = ::recv(fd_, dropped, sizeof dropped, 0);
    if (got > 0) {
      lingered_bytes_ += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && would_block(errno)) {
      readable_ = false;
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  delete this;
}

}  // namespace pelkd
