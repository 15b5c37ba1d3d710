// pelkd entry point: reads the command line and the settings; to serve, it binds
// the listener before anything with effects, restores the two files, starts the
// refresher and the signal thread, logs "daemon_start", tells the service
// manager it is ready and serves HTTP until the process ends.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/core/command_line.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/readiness.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/connection_limit.hpp"
#include "pelkd/service/http_server.hpp"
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

// The signal steps run on a thread of their own, never inside a signal handler.
// A hangup (the usual "reload" request) cannot apply settings read once at start,
// so it only says so. _exit skips static destruction, which the detached
// refresher may still be using.
void handle_signals() {
  sigset_t set = handled_signals();
  while (true) {
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    if (received == SIGHUP) {
      json_log("reload_not_supported", "WARN",
               {{"signal", "SIGHUP"},
                {"message", "settings are read at start only; restart the daemon to apply changes"}});
      continue;
    }
    _shutdown.store(true);
    _wake_refresher.set();
    json_log("daemon_stop", "INFO",
             {{"signal", received == SIGINT ? "SIGINT" : "SIGTERM"},
              {"source_authority", kSourceAuthority},
              {"local_role", kLocalRole}});
    _exit(0);
  }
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

// Installs the settings record; false after writing every problem on stderr.
bool read_settings(const char* refusal) {
  try {
    settings() = load_settings_from_environment();
    return true;
  } catch (const SettingsError& e) {
    for (const std::string& problem : e.problems) std::cerr << "pelkd: " << refusal << problem << "\n";
    std::cerr.flush();
    return false;
  }
}

int check_config() {
  if (!read_settings("")) return kExitBadSettings;
  const Settings& s = settings();
  std::cout << "pelkd: settings are valid (configuration file " << s.CONFIG_FILE << ", "
            << (s.config_present() ? "present" : "not loaded") << "; listener " << s.BIND_HOST << ":" << s.BIND_PORT
            << ")" << std::endl;
  return kExitOk;
}

int list_settings() {
  for (const SettingName& setting : known_settings()) {
    std::cout << setting.name << "=" << setting.default_text.value_or("") << "\n";
  }
  std::cout.flush();
  return kExitOk;
}

int print_version() {
  Settings defaults = load_settings([](const std::string&) { return std::nullopt; });
  std::cout << "pelkd " << defaults.DAEMON_VERSION << "\ncontract " << defaults.CONTRACT_VERSION << std::endl;
  return kExitOk;
}

int print_status(const std::optional<std::string>& given_url) {
  std::string url = given_url.value_or("");
  if (!given_url) {
    if (!read_settings("")) return kExitBadSettings;
    const Settings& s = settings();
    std::string host = s.BIND_HOST == "0.0.0.0" || s.BIND_HOST.empty() ? "127.0.0.1"
                       : s.BIND_HOST == "::"                           ? "[::1]"
                       : s.BIND_HOST.find(':') != std::string::npos    ? "[" + s.BIND_HOST + "]"
                                                                       : s.BIND_HOST;
    url = "http://" + host + ":" + std::to_string(s.BIND_PORT);
  }
  std::string why;
  auto target = parse_loopback_url(url, why);
  if (!target) {
    std::cerr << "pelkd: --status: " << why << std::endl;
    return kExitBadSettings;
  }
  try {
    constexpr double kTimeoutSec = 5.0;
    // Bounded like the files: a hostile listener at the URL must not crash the command.
    Json contract = parse_json_document(http_get_body(*target, "/contract", kTimeoutSec), kFileJsonLimits);
    Json health = parse_json_document(http_get_body(*target, "/health", kTimeoutSec), kFileJsonLimits);
    std::cout << status_summary(url, contract, health) << std::flush;
    return kExitOk;
  } catch (const std::exception& e) {
    std::cerr << "pelkd: --status: " << e.what() << std::endl;
    return kExitCannotServe;
  }
}

// Binds and listens, or ends the process with status 1 before anything has effects.
void listen_or_exit(HttpServer& server) {
  const Settings& s = settings();
  try {
    server.listen(s.BIND_HOST, static_cast<unsigned short>(s.BIND_PORT));
  } catch (const std::exception& e) {
    std::cerr << "pelkd: cannot listen on " << s.BIND_HOST << ":" << s.BIND_PORT << ": " << e.what() << std::endl;
    _exit(kExitCannotServe);
  }
}

// Starts the io threads, the cache-file writer, the signal thread and the
// refresher. Every thread started from here on inherits the blocked signals, so
// only the signal thread ever receives them. The refresher comes last: it loads
// the HTTPS client library for each poll, the first one at once, and creating a
// thread waits while another thread loads a shared library.
void start_threads(HttpServer& server) {
  sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  server.start();
  start_cache_writer();
  std::thread(handle_signals).detach();
  std::thread(refresher).detach();
}

int run_daemon() {
  // One malloc arena for all threads, set before any starts: the io threads
  // allocate nothing per request once warm, and every further arena would keep
  // free memory of its own.
  mallopt(M_ARENA_MAX, 1);
  if (!read_settings("refusing to start: ")) return kExitBadSettings;
  {
    StateLock hold;
    _state = initial_state();
  }
  raise_descriptor_limit();
  ServerLimits limits;
  limits.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  limits.max_connections = static_cast<std::size_t>(settings().MAX_CONNECTIONS);
  HttpServer server(daemon_routes(), limits);
  // A second instance on a taken port stops here, before any upstream request or file write.
  listen_or_exit(server);

  // A closed standard output or peer must cost a line, never the process.
  signal(SIGPIPE, SIG_IGN);
  // A killed process may have left temporary files behind; no other process writes them.
  remove_temporary_leftovers(settings().CACHE_FILE);
  remove_temporary_leftovers(settings().USAGE_FILE);
  load_cache();
  load_usage();
  start_threads(server);
  write_daemon_start();
  notify_service_manager("READY=1");
  server.run();
  return kExitOk;
}

int run(const CommandLine& command) {
  switch (command.action) {
    case Action::kRun: return run_daemon();
    case Action::kHelp: std::cout << usage_text() << std::flush; return kExitOk;
    case Action::kVersion: return print_version();
    case Action::kCheckConfig: return check_config();
    case Action::kListSettings: return list_settings();
    case Action::kStatus: return print_status(command.status_url);
    case Action::kUsageError: break;
  }
  std::cerr << "pelkd: " << command.error << "\n\n" << usage_text() << std::flush;
  return kExitBadSettings;
}

}  // namespace
}  // namespace pelkd

int main(int argc, char** argv) {
  return pelkd::run(pelkd::parse_command_line(std::vector<std::string>(argv + 1, argv + argc)));
}
