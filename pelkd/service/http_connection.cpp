#include "pelkd/service/http_connection.hpp"

#include <algorithm>
#include <charconv>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "pelkd/core/counters.hpp"
#include "pelkd/core/http_date.hpp"

namespace pelkd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr const char* kPlainTextMediaType = "text/plain; charset=utf-8";
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void RequestParser::on_request_impl(http::verb method, std::string_view, std::string_view target, int version,
                                    beast::error_code&) {
  method_ = method;
  version_ = version;
  path_.assign(target.substr(0, target.find('?')));
}

void RequestParser::on_field_impl(http::field name, std::string_view, std::string_view value, beast::error_code&) {
  if (name == http::field::host) ++host_fields_;
  if (name == http::field::expect) expects_continue_ = beast::iequals(value, "100-continue");
}

bool has_unsupported_version(std::string_view request_start) {
  // The version follows the method and the target, each ended by one space.
  std::size_t target_start = request_start.find(' ');
  if (target_start == std::string_view::npos) return false;
  std::size_t version_start = request_start.find(' ', target_start + 1);
  if (version_start == std::string_view::npos) return false;
  std::string_view version = request_start.substr(version_start + 1, 8);
  bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" && is_digit(version[5]) &&
                     version[6] == '.' && is_digit(version[7]);
  return well_formed && version != "HTTP/1.0" && version != "HTTP/1.1";
}

HttpConnection::HttpConnection(const std::vector<Route>& routes, const ServerLimits& limits)
    : routes_(routes), limits_(limits) {
  next_request();
}

void HttpConnection::next_request() {
  parser_.emplace(path_);
  parser_->header_limit(limits_.header_limit_bytes);
  parser_->body_limit(limits_.body_limit_bytes);
  header_checked_ = false;
  continue_sent_ = false;
  head_used_ = 0;
}

HttpConnection::Parsed HttpConnection::parse(beast::flat_buffer& input) {
  while (!parser_->is_done()) {
    if (input.size() == 0) return Parsed::need_more;
    // The parser bounds the head but not a chunk line or a trailer: it sees at
    // most a head's worth of bytes at a time, so such a line fails the same way
    // whether it arrives whole or in pieces. It takes the request line before the
    // rest of the head has come, so what is left of the head's allowance is counted
    // here: else a head could be the limit plus its request line, and one that came
    // whole would wait for bytes that never come.
    bool in_head = !parser_->is_header_done();
    std::size_t allowance = in_head ? limits_.header_limit_bytes - head_used_ : limits_.header_limit_bytes;
    net::const_buffer unparsed = input.data();
    unparsed = net::buffer(unparsed.data(), std::min<std::size_t>(unparsed.size(), allowance));
    beast::error_code ec;
    std::size_t used = parser_->put(unparsed, ec);
    if (ec == http::error::bad_version) {
      auto start = static_cast<const char*>(input.data().data());
      refuse(has_unsupported_version({start, input.size()}) ? http::status::http_version_not_supported
                                                            : http::status::bad_request);
      return Parsed::refused;
    }
    input.consume(used);
    if (in_head) {
      head_used_ += used;
      allowance -= used;
    }
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (input.size() < allowance) return Parsed::need_more;
      ec = http::error::header_limit;
    }
    if (ec == http::error::header_limit) {
      refuse(parser_->is_header_done() ? http::status::bad_request : http::status::request_header_fields_too_large);
      return Parsed::refused;
    }
    if (ec) {
      refuse(ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request);
      return Parsed::refused;
    }
    if (parser_->is_header_done() && !header_checked_) {
      header_checked_ = true;
      if (!header_is_acceptable()) {
        refuse(http::status::bad_request);
        return Parsed::refused;
      }
      // A client that waits before sending its body is told to go on, unless it
      // has started sending anyway.
      if (parser_->expects_continue() && !parser_->is_done() && input.size() == 0 && !continue_sent_) {
        continue_sent_ = true;
        return Parsed::send_continue;
      }
    }
  }
  return Parsed::request;
}

bool HttpConnection::header_is_acceptable() {
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 allows none.
  unsigned hosts = parser_->host_fields();
  return parser_->version() == 10 ? hosts <= 1 : hosts == 1;
}

Handler HttpConnection::answer() {
  const RequestParser& request = *parser_;
  version_ = request.version();
  keep_alive_ = request.keep_alive();
  head_only_ = request.method() == http::verb::head;
  allow_ = nullptr;
  for (const auto& route : routes_) {
    if (route.path != path_) continue;
    bool allowed = request.method() == http::verb::get || (head_only_ && !route.changes_state);
    if (!allowed) {
      allow_ = route.changes_state ? "GET" : "GET, HEAD";
      form_plain_reply(http::status::method_not_allowed);
      return nullptr;
    }
    status_ = http::status::ok;
    content_type_ = kJsonMediaType;
    buffers_.body.clear();
    return route.handler;
  }
  form_plain_reply(http::status::not_found);
  return nullptr;
}

void HttpConnection::finish_reply() { form_head(); }

void HttpConnection::fail_reply() {
  allow_ = nullptr;
  form_plain_reply(http::status::internal_server_error);
}

void HttpConnection::refuse(http::status status) {
  // What follows a broken request cannot be trusted to start a new one.
  version_ = 11;
  keep_alive_ = false;
  head_only_ = parser_->method() == http::verb::head;
  allow_ = nullptr;
  form_plain_reply(status);
}

void HttpConnection::form_plain_reply(http::status status) {
  status_ = status;
  content_type_ = kPlainTextMediaType;
  buffers_.body.assign(http::obsolete_reason(status));
  buffers_.body += '\n';
}

void HttpConnection::form_head() {
  std::string& head = buffers_.head;
  head.assign(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_number(head, static_cast<unsigned>(status_));
  head += ' ';
  head += http::obsolete_reason(status_);
  append_date_field(head);
  head += "\r\nContent-Type: ";
  head += content_type_;
  if (allow_ != nullptr) {
    head += "\r\nAllow: ";
    head += allow_;
  }
  // HTTP/1.1 connections persist unless closed; HTTP/1.0 ones only when asked.
  if (version_ == 10 && keep_alive_) head += "\r\nConnection: keep-alive";
  if (version_ != 10 && !keep_alive_) head += "\r\nConnection: close";
  head += "\r\nContent-Length: ";
  append_number(head, buffers_.body.size());
  head += "\r\n\r\n";
  count_http_reply(path_, static_cast<unsigned>(status_));
}

std::array<net::const_buffer, 2> HttpConnection::reply_bytes() const {
  return {net::buffer(buffers_.head), head_only_ ? net::const_buffer() : net::buffer(buffers_.body)};
}

net::const_buffer HttpConnection::continue_reply() { return net::buffer(kContinueReply.data(), kContinueReply.size()); }

}  // namespace pelkd
