// One client connection of the listener: moves bytes between its socket and its
// HttpConnection, gives each wait for the client its deadline (the request's,
// or the write timeout) in its io thread's lists, where the io thread's sweeper
// ends it and the listener may shed it, and lends its buffers to its io thread
// while it waits for a request. A session lives on one io thread for its whole
// life; that thread's poller owns it and reports its socket's readiness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "pelkd/service/connection_poller.hpp"
#include "pelkd/service/http_connection.hpp"
#include "pelkd/service/reply.hpp"
#include "pelkd/service/request_deadlines.hpp"
#include "pelkd/service/server_shared.hpp"
#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

class HttpSession : public PolledConnection, private ReplyWriter, private SheddableConnection {
 public:
  // Serves fd, a connected non-blocking socket, on slot's thread (the caller's).
  // The listener has counted it in server.open_connections; the session takes
  // it off again and closes fd when it ends.
  static void open(int fd, ServerShared& server, IoSlot& slot);
  ~HttpSession() override;

 private:
  class HeldReply;

  // What the session waits for.
  enum class Step {
    reading,    // bytes of a request (or the first byte of the next one)
    answering,  // a held reply's send()
    writing,    // room in the socket for the rest of a write
    resuming,   // its turn again, after serving many requests in one go
    lingering,  // the client's close after a reply that ends the connection
  };
  // What a write finished.
  enum class Written { all, partly, closed };

  HttpSession(int fd, ServerShared& server, IoSlot& slot);

  void on_events(std::uint32_t events) override;
  std::string& body() override { return connection_.body(); }
  void set_content_type(const char* media_type) override { connection_.set_content_type(media_type); }
  std::shared_ptr<DeferredReply> defer() override;
  void shed() override { delete this; }

  // Each of these returns false when the session waits or has ended (and is
  // then gone): the caller returns at once.
  void proceed();
  bool read_more();
  bool receive();
  bool answer();
  bool write_reply();
  bool write(std::array<boost::asio::const_buffer, 2> bytes, bool continues_request);
  bool write_finished();

  void become_idle();
  void wait_for_deadline(ConnectionList& list, SteadyTime deadline);
  void lend_buffers_if_idle();
  void take_buffers_back();
  void request_received();
  void send_held_reply();
  Written write_out();
  void write_on();
  void resume();
  bool stop_watching_output();
  void linger();
  void drop_lingering_bytes();

  const int fd_;
  ServerShared& server_;
  IoSlot& slot_;
  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed; none while idle
  HttpConnection connection_;
  RequestDeadlines deadlines_;
  std::array<boost::asio::const_buffer, 2> unwritten_;  // what is left of the write in progress
  std::size_t lingered_bytes_ = 0;
  Step step_ = Step::reading;
  // The socket may have bytes not read yet: set by its input events, cleared
  // by a read that finds it drained.
  bool readable_ = false;
  bool ended_by_peer_ = false;  // the client's end (or an error) has been reported
  bool watches_output_ = false;      // the poller reports room in the socket
  bool write_continues_request_ = false;  // the write in progress is the 100 Continue
  bool deferred_ = false;  // the handler holds the reply back; its handle starts the write
  // False until the first request and while waiting for a request: the io
  // thread's shelf holds the reply and read buffers meanwhile.
  bool has_reply_buffers_ = false;
};

}  // namespace pelkd
