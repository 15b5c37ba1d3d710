#include "pelkd/service/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "pelkd/core/log.hpp"
#include "pelkd/service/connection_limit.hpp"
#include "pelkd/service/http_session.hpp"
#include "pelkd/service/pressure_episode.hpp"
#include "pelkd/service/server_shared.hpp"

namespace pelkd {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepting pauses this long (steady clock) after making room, and longer when
// no connection could be closed, so a listener at its cap never spins.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
constexpr auto kAcceptPauseNothingToClose = std::chrono::milliseconds(100);
// At the cap, about this share of the cap is closed at a time, at least one.
constexpr std::size_t kRoomShareDivisor = 8;

// Connections taken from the backlog in one go once one has come, so that a
// burst of clients is not accepted one per turn of the busy first io thread.
constexpr std::size_t kAcceptsAtOnce = 256;

bool lacks_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The accept was interrupted, or the client it would have taken failed or gave up
// first (accept passes a pending network error on): the others still wait, and the
// listener, watched edge-triggered, would not report them again.
bool try_next_client(int error) {
  switch (error) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// An accepted socket on its way to its io thread; closed should it never get there.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(int fd) : fd_(fd) {}
  AcceptedSocket(AcceptedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// One loop per io thread: a session lives on one loop for its whole life, so it
// needs no strand and takes no lock. Accepted connections are dealt
// round-robin; the listener and its pressure bookkeeping live on the first loop,
// which watches the listener edge-triggered: every client that comes reports it.
struct HttpServer::Impl final : DescriptorWatcher {
  Impl(std::vector<Route> r, ServerLimits l) : shared{std::move(r), l} {
    for (int i = 0; i < std::max(1, l.io_threads); ++i) slots.push_back(std::make_unique<IoSlot>());
    IoLoop& first = slots.front()->loop;
    accept_pause.emplace(first, [this] { accept(); });
    episode.emplace(first, shared);
  }

  // A client came while the listener accepts; while it pauses, they wait for its end.
  void on_events(std::uint32_t) override {
    if (!accept_pause->armed()) accept();
  }

  // Accepts the clients waiting in the backlog, dealt round-robin to the io
  // threads, until none is left or the cap is reached.
  void accept() {
    for (std::size_t accepted = 0; accepted < kAcceptsAtOnce; ++accepted) {
      if (shared.open_connections.load() >= connection_cap) {
        // At the cap: nothing happens until a client is actually waiting, and
        // the next one to come is reported.
        if (client_waiting()) make_room(false);
        return;
      }
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        deal(fd);
        continue;
      }
      if (try_next_client(errno)) continue;
      // The client stays in the backlog: accepting again at once would spin.
      if (lacks_descriptors(errno)) make_room(true);
      return;  // else the backlog is empty (or refuses for now)
    }
    slots.front()->loop.defer([this] { accept(); });
  }

  void deal(int fd) {
    shared.open_connections.fetch_add(1);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    IoSlot& slot = *slots[next_slot++ % slots.size()];
    if (&slot == slots.front().get()) {
      HttpSession::open(fd, shared, slot);
      return;
    }
    slot.loop.post([this, &slot, socket = std::make_shared<AcceptedSocket>(fd)] {
      HttpSession::open(socket->release(), shared, slot);
    });
  }

  bool client_waiting() {
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&listener, 1, 0) == 1;
  }

  // Closes connections on every io thread, the longest-idle first, then, when
  // too few are idle, those longest in an unfinished request; then accepts again
  // after a pause. A request sent whole is never in the middle of being received
  // for long, so it is not what gets closed.
  void make_room(bool accept_failed) {
    episode->note(accept_failed, connection_cap);
    std::size_t idle = 0;
    std::size_t receiving = 0;
    for (const auto& slot : slots) {
      idle += slot->idle.count();
      receiving += slot->receiving.count();
    }
    std::size_t wanted = std::max<std::size_t>(1, connection_cap / kRoomShareDivisor);
    std::size_t idle_per_slot = share_per_slot(wanted);
    std::size_t slow_per_slot = share_per_slot(wanted > idle ? wanted - idle : 0);
    for (const auto& slot : slots) {
      IoSlot* s = slot.get();
      s->loop.post([this, s, idle_per_slot, slow_per_slot] {
        shared.idle_closed += s->idle.close_oldest(idle_per_slot);
        shared.slow_closed += s->receiving.close_oldest(slow_per_slot);
      });
    }
    accept_pause->arm(std::chrono::steady_clock::now() +
                      (idle + receiving > 0 ? kAcceptPause : kAcceptPauseNothingToClose));
  }

  // Each io thread's part of n connections to close, rounded up.
  std::size_t share_per_slot(std::size_t n) const { return (n + slots.size() - 1) / slots.size(); }

  ServerShared shared;  // declared first: sessions use it until the loops are gone
  std::vector<std::unique_ptr<IoSlot>> slots;
  // Never run: the resolver and the acceptor make only their synchronous calls on it.
  net::io_context setup_context{1};
  tcp::acceptor acceptor{setup_context};
  std::optional<LoopTimer> accept_pause;  // armed while accepting pauses
  std::optional<PressureEpisode> episode;
  std::size_t connection_cap = 1;  // set by listen()
  std::size_t next_slot = 0;       // touched only by the accepting loop's thread
  bool started = false;
  std::vector<std::thread> threads;  // the io threads other than the caller of run()
};

HttpServer::HttpServer(std::vector<Route> routes, ServerLimits limits) : impl_(new Impl(std::move(routes), limits)) {}

HttpServer::~HttpServer() {
  // Started but never run: the io threads are stopped before the loops go.
  stop();
  for (auto& t : impl_->threads) t.join();
  delete impl_;
}

void HttpServer::listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  // A literal address is used as it is; a host name binds its first address.
  tcp::resolver resolver(impl_->setup_context);
  auto resolved = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || resolved.empty()) throw std::runtime_error("cannot listen on " + host + ": " + (ec ? ec.message() : "no address"));
  tcp::endpoint endpoint = resolved.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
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
  acceptor.non_blocking(true, ec);
  check("set options on");
  impl_->connection_cap = connection_cap(impl_->shared.limits.max_connections, descriptor_limit());
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

namespace {

// Runs one io thread's loop; its log lines are written after the events at hand.
void run_io_loop(IoLoop& loop) {
  DeferredLogWrites deferred([&loop](std::function<void()> write) { loop.defer(std::move(write)); });
  loop.run();
}

}  // namespace

void HttpServer::start() {
  if (impl_->started) return;
  impl_->started = true;
  // Clients already in the backlog are reported at the first loop's first wait.
  if (impl_->acceptor.is_open()) {
    int listener = impl_->acceptor.native_handle();
    if (!impl_->slots.front()->loop.watch(listener, EPOLLIN | EPOLLET, impl_)) {
      throw std::runtime_error("cannot watch the listener: " + std::string(std::strerror(errno)));
    }
  }
  for (std::size_t i = 1; i < impl_->slots.size(); ++i) {
    impl_->threads.emplace_back([loop = &impl_->slots[i]->loop] { run_io_loop(*loop); });
  }
  // The caller serves the first loop in run().
}

void HttpServer::run() {
  start();
  run_io_loop(impl_->slots.front()->loop);
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void HttpServer::stop() {
  for (auto& slot : impl_->slots) slot->loop.stop();
}

}  // namespace pelkd
