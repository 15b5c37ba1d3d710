// The protocol side of one HTTP connection, without any I/O: it parses requests
// from the bytes received, checks them, picks the route, and forms the bytes of
// each reply. The session around it (http_session.cpp) only moves bytes and keeps
// time; the fuzz target and the unit tests drive the same object directly.
//
// Everything here is reused from one request to the next on a connection: once
// the buffers have grown to the connection's usual sizes, serving a request
// allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "pelkd/service/reply.hpp"

namespace pelkd {

struct Route {
  std::string path;
  Handler handler;
  // The handler changes state (the contract advances its sequence and writes the
  // cache file): it runs for GET only, since HEAD must be safe to repeat.
  bool changes_state = false;
};

// Limits of the listener.
struct ServerLimits {
  int io_threads = 4;
  // The deadlines of a request's bytes (see RequestDeadlines), seconds.
  double idle_timeout_sec = 30.0;  // a wait for the first byte of a request
  double head_timeout_sec = 10.0;  // the whole head, from its first byte
  double body_timeout_sec = 10.0;  // the whole body, from its first wait
  double body_min_bytes_per_sec = 1024.0;  // a body's least average rate, after its first second
  double write_timeout_sec = 30.0;
  unsigned header_limit_bytes = 8192;  // a larger request head gets 431
  unsigned body_limit_bytes = 8192;    // a larger request body gets 413
  // Connections open at once; 0 derives it from the descriptor limit at listen().
  std::size_t max_connections = 0;
};

// Keeps only what the listener looks at from a request: method, path (the target
// without its query), version, Host and Expect. The body is read and dropped.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::string& path) : path_(path) {}

  boost::beast::http::verb method() const { return method_; }
  int version() const { return version_; }
  unsigned host_fields() const { return host_fields_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  void on_request_impl(boost::beast::http::verb method, std::string_view, std::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, std::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, std::string_view, std::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(std::string_view body, boost::beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string& path_;  // the connection's path buffer, reused across requests
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  int version_ = 11;
  unsigned host_fields_ = 0;
  bool expects_continue_ = false;
};

// The two buffers a reply is formed in. A connection waiting for its next request
// lends them to its io thread's ReplyBufferShelf, so that an idle connection
// holds no reply memory.
struct ReplyBuffers {
  std::string head;
  std::string body;
};

class HttpConnection {
 public:
  // routes and limits must outlive the connection.
  HttpConnection(const std::vector<Route>& routes, const ServerLimits& limits);

  // What parse() found in the input.
  enum class Parsed {
    need_more,       // read more bytes into the input, then parse again
    send_continue,   // write continue_reply(), then read the body and parse again
    request,         // a complete request: call answer()
    refused,         // a broken request: finish and write its reply, then close
  };

  // Starts a new request; the bytes of the next one may already be in the input.
  void next_request();
  // Consumes what it can of input: the request's head and body.
  Parsed parse(boost::beast::flat_buffer& input);
  // No byte of the next request has been parsed yet.
  bool between_requests() const { return !parser_->got_some(); }
  // The current request's head is complete; its body, if any, is still to come.
  bool head_complete() const { return parser_->is_header_done(); }

  // For a complete request: the route's handler to call, with the reply body
  // emptied and the media type set to JSON; nullptr when the listener answers by
  // itself (404, 405) and has written the reply's body.
  Handler answer();
  // Replaces whatever the handler wrote with a 500 reply.
  void fail_reply();
  // Forms the head for the body written; called once the reply is complete.
  void finish_reply();

  std::string& body() { return buffers_.body; }
  void set_content_type(const char* media_type) { content_type_ = media_type; }

  // The bytes to write for the reply finished last: the head, and the body
  // unless the request was HEAD.
  std::array<boost::asio::const_buffer, 2> reply_bytes() const;
  static boost::asio::const_buffer continue_reply();
  // Whether the connection stays open after the reply formed last.
  bool keep_alive() const { return keep_alive_; }
  // The reply buffers, to be lent out while no reply is being formed or sent.
  ReplyBuffers& reply_buffers() { return buffers_; }

 private:
  void form_plain_reply(boost::beast::http::status status);
  void form_head();
  void refuse(boost::beast::http::status status);
  bool header_is_acceptable();

  const std::vector<Route>& routes_;
  const ServerLimits& limits_;
  std::string path_;
  std::optional<RequestParser> parser_;  // rebuilt in place for each request
  bool header_checked_ = false;
  bool continue_sent_ = false;
  std::size_t head_used_ = 0;  // bytes of the current request's head the parser has taken

  // The reply formed last.
  boost::beast::http::status status_ = boost::beast::http::status::ok;
  const char* content_type_ = kJsonMediaType;
  const char* allow_ = nullptr;  // the Allow field of a 405
  int version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;  // HEAD: the head says what GET would send, no body follows
  ReplyBuffers buffers_;
};

// Whether the version of a request line the parser refused is well formed but
// not HTTP/1.0 or 1.1 ("HTTP/2.0"): such a request gets 505 rather than 400,
// whatever follows the version, so that the answer does not depend on how much
// of the line has arrived.
bool has_unsupported_version(std::string_view request_start);

}  // namespace pelkd
