// pelkd entry point: reads the settings, restores the two files, starts the
// refresher, turns SIGTERM/SIGINT into a clean exit, logs "daemon_start" and
// serves HTTP until the process ends.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "pelkd/clock/cache_file.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
#include "pelkd/service/http_server.hpp"
#include "pelkd/sync/refresher.hpp"
#include "pelkd/sync/usage.hpp"

namespace pelkd {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The exit steps run on a thread of their own, never inside a signal handler.
// _exit skips static destruction, which the detached refresher may still be using.
void handle_exit_signals() {
  sigset_t set = exit_signals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  _shutdown.store(true);
  _wake_refresher.set();
  _exit(0);
}

void write_daemon_start() {
  const Settings& s = settings();
  json_log("daemon_start", "INFO",
           {{"bind_host", s.BIND_HOST},
            {"bind_port", s.BIND_PORT},
            {"config_source", s.CONFIG_FILE},
            {"config_present", s.config_present()},
            {"api_key_present", s.API_KEY_PRESENT},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
}

[[noreturn]] void fail_to_serve(const std::string& message) {
  std::cerr << "pelkd: " << message << std::endl;
  _exit(1);
}

int run_daemon() {
  try {
    settings() = load_settings_from_environment();
  } catch (const SettingsError& e) {
    std::cerr << "pelkd: refusing to start: " << e.what() << std::endl;
    return 2;
  }
  _state = initial_state();
  ServerLimits limits;
  limits.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  HttpServer server(daemon_routes(), limits);

  // A closed standard output or peer must cost a line, never the process.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A killed process may have left temporary files behind; no other process writes them.
  remove_temporary_leftovers(settings().CACHE_FILE);
  remove_temporary_leftovers(settings().USAGE_FILE);
  load_cache();
  load_usage();

  // Every thread started from here on inherits the blocked exit signals, so only
  // the signal thread ever receives them.
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(refresher).detach();
  std::thread(handle_exit_signals).detach();

  write_daemon_start();
  const Settings& s = settings();
  if (s.BIND_PORT < 0 || s.BIND_PORT > 65535) fail_to_serve("cannot listen: port " + std::to_string(s.BIND_PORT) + " is out of range");
  try {
    server.listen(s.BIND_HOST, static_cast<unsigned short>(s.BIND_PORT));
  } catch (const std::exception& e) {
    fail_to_serve(e.what());
  }
  server.run();
  return 0;
}

}  // namespace
}  // namespace pelkd

int main() { return pelkd::run_daemon(); }
