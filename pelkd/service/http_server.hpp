// The HTTP listener: GET on the exact paths of the route table goes to the
// handlers; everything else gets the server's own short error reply. Each
// connection is an asynchronous session pinned to one io thread, so idle or
// slow clients never hold up others.
#pragma once

#include <string>
#include <vector>

#include "pelkd/service/reply.hpp"

namespace pelkd {

struct Route {
  std::string path;
  Handler handler;
};

// Limits of the listener.
struct ServerLimits {
  int io_threads = 4;
  double read_timeout_sec = 30.0;   // idle keep-alive wait and whole request head
  double write_timeout_sec = 30.0;
  unsigned header_limit_bytes = 8192;
  unsigned body_limit_bytes = 8192;  // larger request bodies end the connection
};

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds and listens; throws std::runtime_error with a readable message.
  void listen(const std::string& host, unsigned short port);
  // Serves on io_threads threads, the calling one included, until the process ends.
  void run();

 private:
  struct Impl;
  Impl* impl_;
};

// The daemon's five routes, in registration order.
std::vector<Route> daemon_routes();

}  // namespace pelkd
