#include "pelkd/service/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"

namespace pelkd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::chrono::milliseconds as_duration(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

http::response<http::string_body> plain_reply(http::status status, const std::string& text, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = text + "\n";
  return res;
}

class Session : public std::enable_shared_from_this<Session>, private ReplyWriter {
 public:
  Session(tcp::socket&& socket, const std::vector<Route>& routes, const ServerLimits& limits)
      : stream_(std::move(socket)), routes_(routes), limits_(limits) {}

  void start() { net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this())); }

 private:
  // A reply held back by its handler; it keeps the session alive until sent.
  class HeldReply : public DeferredReply {
   public:
    explicit HeldReply(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::string& body() override { return session_->response_.body(); }
    void send() override {
      // The session's stream belongs to its io thread: the write starts there.
      net::post(session_->stream_.get_executor(), [session = session_] { session->write(); });
    }
    void send_rendered(std::function<void(std::string& body)> render) override {
      net::post(session_->stream_.get_executor(), [session = session_, render = std::move(render)] {
        try {
          render(session->response_.body());
        } catch (...) {
          session->response_ =
              plain_reply(http::status::internal_server_error, "Internal Server Error", session->response_.version());
        }
        session->write();
      });
    }

   private:
    std::shared_ptr<Session> session_;
  };

  std::string& body() override { return response_.body(); }
  void set_content_type(const char* media_type) override { response_.set(http::field::content_type, media_type); }
  std::shared_ptr<DeferredReply> defer() override {
    deferred_ = true;
    return std::make_shared<HeldReply>(shared_from_this());
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(limits_.header_limit_bytes);
    // A small body is read only to be dropped: no handler looks at it, but the
    // client still gets its reply (405 for a POST) and the connection stays usable.
    parser_->body_limit(limits_.body_limit_bytes);
    stream_.expires_after(as_duration(limits_.read_timeout_sec));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // Closed, timed out or malformed: the connection simply ends, without a log line.
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    deferred_ = false;
    answer(req);
    if (!deferred_) write();
  }

  void write() {
    response_.keep_alive(keep_alive_);
    response_.prepare_payload();
    stream_.expires_after(as_duration(limits_.write_timeout_sec));
    http::async_write(stream_, response_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void answer(const http::request<http::string_body>& req) {
    beast::string_view target = req.target();
    auto query = target.find('?');
    std::string path(query == beast::string_view::npos ? target : target.substr(0, query));
    for (const auto& route : routes_) {
      if (route.path != path) continue;
      if (req.method() != http::verb::get) {
        response_ = plain_reply(http::status::method_not_allowed, "Method Not Allowed", req.version());
        response_.set(http::field::allow, "GET");
        return;
      }
      response_ = {http::status::ok, req.version()};
      response_.set(http::field::content_type, kJsonMediaType);
      try {
        route.handler(*this);
      } catch (...) {
        // The handler's lock guards have already released _lock; no detail reaches the client.
        deferred_ = false;
        response_ = plain_reply(http::status::internal_server_error, "Internal Server Error", req.version());
      }
      return;
    }
    response_ = plain_reply(http::status::not_found, "Not Found", req.version());
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec || !keep_alive_) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keep_alive_ = false;
  bool deferred_ = false;  // the handler holds the reply back; its handle starts the write
  const std::vector<Route>& routes_;
  const ServerLimits& limits_;
};

}  // namespace

// One io_context per thread, each run by exactly one thread: a session lives on
// one context for its whole life, so it needs no strand and the contexts need no
// internal locking. Accepted connections are dealt round-robin.
struct HttpServer::Impl {
  Impl(std::vector<Route> r, ServerLimits l) : routes(std::move(r)), limits(l) {
    for (int i = 0; i < std::max(1, limits.io_threads); ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      guards.push_back(net::make_work_guard(*contexts.back()));
    }
    acceptor.emplace(*contexts.front());
  }

  void accept() {
    net::io_context& target = *contexts[next_context++ % contexts.size()];
    acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), routes, limits)->start();
      }
      if (acceptor->is_open()) accept();
    });
  }

  std::vector<Route> routes;
  ServerLimits limits;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::size_t next_context = 0;  // touched only by the accepting context's thread
};

HttpServer::HttpServer(std::vector<Route> routes, ServerLimits limits) : impl_(new Impl(std::move(routes), limits)) {}

HttpServer::~HttpServer() { delete impl_; }

void HttpServer::listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  // A literal address is used as it is; a host name binds its first address.
  tcp::resolver resolver(*impl_->contexts.front());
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
}

void HttpServer::run() {
  impl_->accept();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
  }
  impl_->contexts.front()->run();
  for (auto& t : threads) t.join();
}

std::vector<Route> daemon_routes() {
  return {{"/metrics", &metrics}, {"/contract", &contract}, {"/health", &health}, {"/now", &now}, {"/status", &status}};
}

}  // namespace pelkd
