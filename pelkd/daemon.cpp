#include "pelkd/daemon.hpp"

#include <pthread.h>
#include <signal.h>

#include <functional>

#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/publication_watch.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/service/daemon_routes.hpp"
#include "pelkd/service/segment_publisher.hpp"
#include "pelkd/service/status_report.hpp"
#include "pelkd/sync/refresher.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Daemon::Daemon(ServerLimits limits) : server_(daemon_routes(), limits) {}

void Daemon::listen(const std::string& host, unsigned short port) { server_.listen(host, port); }

void Daemon::start() {
  // Every thread started from here on inherits the blocked signals, so only the
  // signal thread ever receives them (the file writers' threads block them all).
  sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  load_cache();
  // After the cache file's warm start, which it may hold up; before any serve.
  if (std::string path = serve_floor_path(); !path.empty()) open_serve_floor_file(path);
  // After the cache file, whose sequence it resumes above, and before the io threads
  // hand out numbers; it starts the thread that reserves them.
  load_contract_ledger();
  load_usage();
  server_.start();
  const std::string& segment_path = settings().SEGMENT_PATH;
  if (!segment_path.empty()) publisher_ = std::thread(publish_segment, segment_path, std::cref(stopping_));
  refresher_ = std::thread(refresher, std::cref(stopping_));
  // Last: a stop joins the others.
  signals_ = std::thread([this] { handle_signals(); });
}

void Daemon::serve() {
  server_.run();
  signals_.join();
}

// The signal steps run on a thread of their own, never inside a signal handler.
// A hangup (the usual "reload" request) cannot apply settings read once at start,
// so it only says so.
void Daemon::handle_signals() {
  sigset_t set = handled_signals();
  while (true) {
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    if (received == SIGHUP) {
      json_log(Event::kReloadNotSupported, "WARN",
               {{"signal", "SIGHUP"},
                {"message", "settings are read at start only; restart the daemon to apply changes"}});
      continue;
    }
    json_log(Event::kDaemonStop, "INFO",
             {{"signal", received == SIGINT ? "SIGINT" : "SIGTERM"},
              {"source_authority", kSourceAuthority},
              {"local_role", kLocalRole}});
    stop();
    return;
  }
}

// The final state is written once nothing but the listener changes it: the
// sequence mark comes down to the last number handed out and the cache file holds
// it, synced, so a clean restart shows no gap.
void Daemon::stop() {
  stopping_.set();
  _wake_refresher.set();
  note_publication();
  refresher_.join();
  if (publisher_.joinable()) publisher_.join();
  close_contract_ledger();
  save_cache();
  server_.stop();
}

}  // namespace pelkd
