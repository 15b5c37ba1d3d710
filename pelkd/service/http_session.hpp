// One client connection of the listener: moves bytes between its socket and its
// HttpConnection, runs each read against its request's deadline and each write
// against the write timeout, stands in its io thread's lists of connections that
// may be shed, and lends its buffers to its io thread while it waits for a
// request. A session lives on one io thread for
// its whole life and is kept alive by its operations in flight.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "pelkd/service/handler_memory.hpp"
#include "pelkd/service/http_connection.hpp"
#include "pelkd/service/reply.hpp"
#include "pelkd/service/request_deadlines.hpp"
#include "pelkd/service/server_shared.hpp"
#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

class HttpSession : public std::enable_shared_from_this<HttpSession>, private ReplyWriter, private SheddableConnection {
 public:
  // The listener has counted the connection in server.open_connections; the
  // session takes it off again when it ends.
  HttpSession(boost::asio::ip::tcp::socket&& socket, ServerShared& server, IoSlot& slot);
  ~HttpSession();

  void start();

  // The memory of the one operation in flight; see OwnedHandler.
  HandlerMemory& handler_memory() { return handler_memory_; }

 private:
  class HeldReply;

  std::string& body() override { return connection_.body(); }
  void set_content_type(const char* media_type) override { connection_.set_content_type(media_type); }
  std::shared_ptr<DeferredReply> defer() override;

  void shed() override { stream_.close(); }

  OwnedHandler<HttpSession> handler(OwnedHandler<HttpSession>::Member member) {
    return {shared_from_this(), member};
  }

  void proceed();
  void read();
  void wait_as_idle();
  void on_readable(boost::beast::error_code ec, std::size_t);
  void read_ready();
  void take_buffers_back();
  void request_received();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void on_continue_written(boost::beast::error_code ec, std::size_t);
  void answer();
  void write();
  void on_write(boost::beast::error_code ec, std::size_t);
  void linger();
  void on_linger(boost::beast::error_code ec, std::size_t bytes);

  HandlerMemory handler_memory_;  // declared first: the stream's operations may still use it when it closes
  boost::beast::tcp_stream stream_;
  ServerShared& server_;
  IoSlot& slot_;
  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed; none while idle
  HttpConnection connection_;
  RequestDeadlines deadlines_;
  bool deferred_ = false;  // the handler holds the reply back; its handle starts the write
  // False until the first request and while waiting for a request: the io
  // thread's shelf holds the reply and read buffers meanwhile.
  bool has_reply_buffers_ = false;
  std::size_t lingered_bytes_ = 0;
};

}  // namespace pelkd
