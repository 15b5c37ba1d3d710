// Drives the listener's protocol object (HttpConnection) over a byte string the
// way a session drives it over a socket, for the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "pelkd/service/http_connection.hpp"

namespace pelkd::testing {

// Routes with bodies short enough to spell out in tests: a plain one, one that
// changes state and holds its reply back, one that fails.
inline void reply_small(ReplyWriter& reply) { reply.body() += "{\"a\":1}\n"; }
inline void reply_held(ReplyWriter& reply) {
  reply.set_content_type("text/plain");
  reply.body() += "held\n";
  reply.defer()->send();
}
inline void reply_failing(ReplyWriter& reply) {
  reply.body() += "partial";
  throw std::runtime_error("handler failed");
}

inline const std::vector<Route>& serve_test_routes() {
  static const std::vector<Route> routes = {
      {"/a", &reply_small}, {"/held", &reply_held, /*changes_state=*/true}, {"/fail", &reply_failing}};
  return routes;
}

struct Served {
  std::string output;   // every byte the connection would have written
  bool closed = false;  // the connection ended itself after its last reply
  int handler_calls = 0;
};

// Feeds input in pieces of at most piece_bytes and collects the replies.
inline Served serve_bytes(std::string_view input, std::size_t piece_bytes, const ServerLimits& limits = {},
                          const std::vector<Route>& routes = serve_test_routes()) {
  class Writer : public ReplyWriter, public DeferredReply {
   public:
    explicit Writer(HttpConnection& connection) : connection_(connection) {}
    std::string& body() override { return connection_.body(); }
    void set_content_type(const char* media_type) override { connection_.set_content_type(media_type); }
    std::shared_ptr<DeferredReply> defer() override { return std::shared_ptr<DeferredReply>(std::shared_ptr<void>(), this); }
    void send() override {}
    void send_rendered(std::function<void(std::string& body)> render) override { render(connection_.body()); }

   private:
    HttpConnection& connection_;
  };

  Served served;
  HttpConnection connection(routes, limits);
  boost::beast::flat_buffer buffer;
  std::size_t fed = 0;
  auto append_reply = [&] {
    connection.finish_reply();
    for (const auto& bytes : connection.reply_bytes()) served.output.append(static_cast<const char*>(bytes.data()), bytes.size());
  };
  for (;;) {
    switch (connection.parse(buffer)) {
      case HttpConnection::Parsed::need_more: {
        if (fed == input.size()) return served;
        std::size_t n = std::min(std::max<std::size_t>(piece_bytes, 1), input.size() - fed);
        boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(input.data() + fed, n));
        buffer.commit(n);
        fed += n;
        break;
      }
      case HttpConnection::Parsed::send_continue: {
        auto bytes = HttpConnection::continue_reply();
        served.output.append(static_cast<const char*>(bytes.data()), bytes.size());
        break;
      }
      case HttpConnection::Parsed::request:
        if (Handler handler = connection.answer()) {
          ++served.handler_calls;
          Writer writer(connection);
          try {
            handler(writer);
          } catch (...) {
            connection.fail_reply();
          }
        }
        [[fallthrough]];
      case HttpConnection::Parsed::refused:
        append_reply();
        if (!connection.keep_alive()) {
          served.closed = true;
          return served;
        }
        connection.next_request();
        break;
    }
  }
}

}  // namespace pelkd::testing
