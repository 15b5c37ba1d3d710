// The HTTP listener: GET and HEAD on the exact paths of the route table go to the
// handlers; everything else gets the server's own short error reply. Each
// connection is an asynchronous session pinned to one io thread, so idle or
// slow clients never hold up others. Every wait for a request's bytes has a
// deadline (RequestDeadlines). The number of open connections is capped below
// the descriptor limit; at the cap, idle connections, then those slowest to
// finish their request, are closed to make room for new clients.
#pragma once

#include <string>
#include <vector>

#include "pelkd/service/http_connection.hpp"

namespace pelkd {

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds and listens; throws std::runtime_error with a readable message.
  void listen(const std::string& host, unsigned short port);
  // The port actually bound (the tests listen on port 0).
  unsigned short port() const;
  // Starts accepting and the io threads other than the calling one, which serve
  // until stop().
  void start();
  // Serves on the calling thread too (starting the others first unless start()
  // did) until stop() or the end of the process.
  void run();
  // Makes run() return; safe from any thread.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace pelkd
